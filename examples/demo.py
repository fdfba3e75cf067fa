"""A small support agent with one Python tool, run once.

Without a key it talks to a stand-in service on 127.0.0.1 (examples/loopback.py, no network).
With OPENAI_API_KEY (and optionally OPENAI_BASE_URL) it asks OpenAI, with GEMINI_API_KEY Gemini.
It prints the answer as it streams, the tool call with its result, and the tokens used.
"""
import asyncio
import json
import os
from pathlib import Path

from _tolvane_sdk import TolvaneNative
from loopback import LoopbackServer  # beside this file

QUESTION = "Where is my order A-1001?"

ORDERS = {"A-1001": {"status": "shipped", "carrier": "DHL", "eta": "tomorrow"}}


def lookup_order(arguments: str) -> str:
    order_id = json.loads(arguments).get("order_id", "")
    result = ORDERS.get(order_id, {"status": "unknown"})
    print(f"\n[tool] lookup_order(order_id={order_id!r}) -> {json.dumps(result)}", flush=True)
    return json.dumps(result)


def print_delta(kind: str, value: str, agent: str) -> None:
    if kind == "response_text":
        print(json.loads(value).get("delta", ""), end="", flush=True)


# What the stand-in service answers: a tool call, then the answer, both streamed in pieces.
LOOPBACK_ANSWERS = [
    ["[tool_call: lookup_order]\n", "order_id: \"A-1001\"\n", "[/tool_call]"],
    ["[response_text]Your order ", "A-1001 has ", "shipped with ", "DHL and ", "should arrive ",
     "tomorrow.", "[/response_text]"],
]


def build_agent() -> tuple[TolvaneNative, LoopbackServer | None, str]:
    ir = json.loads((Path(__file__).parent / "agent.json").read_text())
    server: LoopbackServer | None = None
    if os.environ.get("OPENAI_API_KEY"):
        agent = TolvaneNative(json.dumps(ir))
        agent.set_openai_driver(os.environ["OPENAI_API_KEY"], os.environ.get("OPENAI_BASE_URL"))
        where = "OpenAI"
    elif os.environ.get("GEMINI_API_KEY"):
        ir["modelConfig"][0]["defaultConfig"]["model"] = {"type": "gemini", "modelName": "gemini-2.0-flash"}
        agent = TolvaneNative(json.dumps(ir))
        agent.set_gemini_driver(os.environ["GEMINI_API_KEY"])
        where = "Gemini"
    else:
        server = LoopbackServer(LOOPBACK_ANSWERS)
        agent = TolvaneNative(json.dumps(ir))
        agent.set_openai_driver("no-key", server.base_url)
        where = "a stand-in service on 127.0.0.1 (set OPENAI_API_KEY or GEMINI_API_KEY for a real one)"
    agent.register_tool("lookup_order", lookup_order)
    agent.on_intent_partial(print_delta)
    return agent, server, where


async def main() -> None:
    agent, server, where = build_agent()
    print(f"asking {where}")
    print(f"> {QUESTION}")
    try:
        session = json.loads(await asyncio.wait_for(agent.run(QUESTION, None), 120))
    finally:
        if server is not None:
            server.stop()
    print()
    metadata = json.loads(agent.get_metadata())
    print(f"done: {len(session['turns'])} turns, {len(metadata['turns'])} model calls, "
          f"{metadata['aggregate']['total_tokens']} tokens")


if __name__ == "__main__":
    asyncio.run(main())
