"""Client cost of one streamed answer of about 2,000 content chunks, consumed (a) by
TolvaneNative.run with an on_intent_partial handler and (b) by the openai package's AsyncOpenAI
streaming client concatenating the deltas. Reports this process's CPU seconds per run for both.

    PYTHON=/path/to/venv/bin/python bench/setup_python.sh   # installs openai, once
    $PYTHON bench/run_client_cost.py [runs]
"""
import asyncio
import json
import sys

from bench_support import LoopbackServer, cpu_seconds, print_row

CHUNKS = 2000
WORDS = [f"word{i % 97} " for i in range(CHUNKS)]
TEXT = "".join(WORDS)
IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "Answer."}}}],
})


def answer():
    # The same content, chunk for chunk; the block markers ride on the first and last chunks.
    chunks = list(WORDS)
    chunks[0] = "[response_text]" + chunks[0]
    chunks[-1] = chunks[-1] + "[/response_text]"
    return {"chat": {"text": chunks, "finish_reason": "stop"}}


async def tolvane_runs(url, runs):
    from _tolvane_sdk import TolvaneNative

    agent = TolvaneNative(IR)
    agent.set_openai_driver("k", url + "/v1")
    received = []
    agent.on_intent_partial(
        lambda kind, value, name: kind == "response_text" and received.append(value))
    async def one():
        received.clear()
        await agent.run("go", None)
        agent.clear_session()
    await one()  # warm-up
    started = cpu_seconds()
    for _ in range(runs):
        await one()
    spent = (cpu_seconds() - started) / runs
    text = "".join(json.loads(value)["delta"] for value in received)
    assert text.rstrip() == TEXT.rstrip(), (len(text), len(TEXT))
    return spent


async def openai_runs(url, runs):
    from openai import AsyncOpenAI

    client = AsyncOpenAI(api_key="k", base_url=url + "/v1")
    async def one():
        stream = await client.chat.completions.create(
            model="m", messages=[{"role": "user", "content": "go"}], stream=True)
        text = ""
        async for chunk in stream:
            if chunk.choices and chunk.choices[0].delta.content:
                text += chunk.choices[0].delta.content
        return text
    await one()
    started = cpu_seconds()
    for _ in range(runs):
        text = await one()
    spent = (cpu_seconds() - started) / runs
    assert TEXT.rstrip() in text
    await client.close()
    return spent


def main(argv):
    runs = int(argv[0]) if argv else 10
    with LoopbackServer([], default=answer()) as server:
        tolvane = asyncio.run(tolvane_runs(server.url, runs))
        peer = asyncio.run(openai_runs(server.url, runs))
    print_row("client", "cpu_s_per_run")
    print_row("TolvaneNative.run + on_intent_partial", f"{tolvane:.4f}")
    print_row("openai AsyncOpenAI stream", f"{peer:.4f}")
    print(f"ratio tolvane/openai: {tolvane / peer:.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])
