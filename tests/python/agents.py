"""Agent definitions shared by the Python tests."""

import json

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
