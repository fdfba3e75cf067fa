"""Agent definitions shared by the Python tests, and a way to run many agents at once."""

import asyncio
import json

from _tolvane_sdk import TolvaneNative

MINIMAL_IR = '{"name": "agent"}'

TOOLS_IR = json.dumps({
    "name": "agent",
    "tools": [
        {"name": "search", "description": "Finds things.",
         "params": {"query": {"type": "string", "optional": False}, "limit": {"type": "int", "optional": True}},
         "returns": {"type": "array", "items": "string"}},
        {"name": "ping", "params": {}, "returns": "string"},
    ],
})

# TOOLS_IR with a model to run against.
RUNNABLE_TOOLS_IR = json.dumps(dict(json.loads(TOOLS_IR), modelConfig=[{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "literal", "value": "p"}}}]))

HELPERS_IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "You are the root agent."},
    }}],
    "helpers": [{
        "name": "writer",
        "modelConfig": [{"defaultConfig": {
            "model": {"type": "openai", "modelName": "m"},
            "prompt": {"type": "literal", "value": "You write."},
        }}],
    }],
})


def embedding_ir(embedding={"type": "openai", "modelName": "text-embed"}):
    default = {"model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "literal", "value": "p"}}
    if embedding is not None:
        default["embedding"] = embedding
    return json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": default}]})


async def run_at_once(server, ir, tool_name, tool, asking, count, prefix, timeout):
    """Runs `count` agents at once, each under its own path on the server: each answers `asking`
    (a tool or workflow call), its tool `tool_name` being `tool`, then a plain answer. Yields the
    set of the runs' last answers."""
    agents = []
    for i in range(count):
        path = f"/{prefix}-{i}/v1"
        for text in (asking, "[response_text]Done.[/response_text]"):
            server.script({"path": path + "/chat/completions",
                           "chat": {"text": [text], "finish_reason": "stop"}})
        agent = TolvaneNative(ir)
        agent.set_openai_driver("k", server.url + path)
        agent.register_tool(tool_name, tool)
        agents.append(agent)
    sessions = await asyncio.wait_for(
        asyncio.gather(*(agent.run("hi", None) for agent in agents)), timeout)
    return {json.loads(s)["turns"][-1]["model_response"] for s in sessions}
