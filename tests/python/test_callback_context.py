"""Plain-function callbacks run in a copy of their run's context variables, as asyncio.to_thread
runs a function: they see what the caller set before `await agent.run(...)`, and what they set
stays with them, reaching neither another object's run nor the caller."""

import asyncio
import contextvars
import json

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 20

REQUEST = contextvars.ContextVar("request", default="unset")


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                               "prompt": {"type": "literal", "value": prompt}}}]


IR = json.dumps({
    "name": "agent", "modelConfig": model_config("You are the root."),
    "tools": [{"name": "lookup", "params": {"order_id": {"type": "string", "optional": False}},
               "returns": "string"}],
    "helpers": [{"name": "writer", "modelConfig": model_config("You write.")}]})


def answering(text, path):
    return {"path": path, "chat": {"text": [text], "finish_reason": "stop"}}


FINAL = "[response_text]Done.[/response_text]"
CALL_LOOKUP = "[tool_call: lookup]\norder_id: A1\n[/tool_call]"
CALL_WRITER = "[helper_call: writer]\ninput: x\n[/helper]"
WRITTEN = "[response_text]Written.[/response_text]"

# Each callback by what registers it (given the plain function that notes what it sees), and the
# answers that make a run call it.
CALLBACKS = {
    "register_tool": (lambda agent, note: agent.register_tool(
        "lookup", lambda arguments: (note(), json.dumps("found"))[1]), [CALL_LOOKUP, FINAL]),
    "on_intent": (lambda agent, note: agent.on_intent(lambda *args: note()), [FINAL]),
    "on_middleware_event": (lambda agent, note: agent.on_middleware_event(lambda *args: note()), [FINAL]),
    "on_sub_engine_start": (lambda agent, note: agent.on_sub_engine_start(lambda *args: note()),
                            [CALL_WRITER, WRITTEN, FINAL]),
    "on_sub_engine_complete": (lambda agent, note: agent.on_sub_engine_complete(lambda *args: note()),
                               [CALL_WRITER, WRITTEN, FINAL]),
}


class Seen:
    """What one object's callback saw of the context variable, call by call. Each call then sets
    the variable to a value of its own."""

    def __init__(self, label):
        self.label = label
        self.values = []

    def note(self):
        self.values.append(REQUEST.get())
        REQUEST.set(self.inside)

    @property
    def inside(self):
        return f"{self.label}, set in a callback"


def agent_for(server, callback, seen):
    register, answers = CALLBACKS[callback]
    prefix = f"/{seen.label}"
    agent = TolvaneNative(IR)
    agent.set_openai_driver("sk-test", f"{server.url}{prefix}/v1")
    register(agent, seen.note)
    return agent, [answering(text, f"{prefix}/v1/chat/completions") for text in answers]


async def run_as(label, agent):
    """The caller's side: its own value set, the run awaited; what the caller sees afterwards."""
    REQUEST.set(label)
    await asyncio.wait_for(agent.run("go", None), TIMEOUT)
    return REQUEST.get()


@pytest.mark.asyncio
@pytest.mark.parametrize("together", [False, True], ids=["one after the other", "at once"])
@pytest.mark.parametrize("callback", sorted(CALLBACKS))
async def test_a_plain_callback_sees_its_own_runs_context(model_server, callback, together):
    # Each object's callback sees the value its caller set, never another object's run's value or
    # one a callback set; and the caller's value is what it set, after the run.
    seen = [Seen("first"), Seen("second")]
    agents = []
    for one in seen:
        agent, answers = agent_for(model_server, callback, one)
        model_server.script(*answers)
        agents.append(agent)
    runs = [run_as(one.label, agent) for one, agent in zip(seen, agents)]
    if together:
        after = await asyncio.gather(*[asyncio.ensure_future(run) for run in runs])
    else:
        after = [await runs[0], await runs[1]]
    for one in seen:
        assert one.values, f"{callback} was not called"
        assert one.values[0] == one.label, (one.label, one.values)
        assert set(one.values) <= {one.label, one.inside}, (one.label, one.values)
    assert after == [one.label for one in seen]
