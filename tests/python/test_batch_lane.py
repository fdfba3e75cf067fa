"""The Python calls of one intent batch come one at a time, in the batch's order.

Tools, the on_intent handler, the middleware hook and the reports of a tool's failure all reach
Python one after another, never two at once, whatever threads they run on: the order is the one
they would have if each ran inline on the run's task. First each intent's hooks in queue order,
then each joined call with its failure reports, then the results in queue order.
"""

import asyncio
import json
import threading

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 20
RUNS = 8
# How long a tool stays in Python, waiting for another call of the batch to come in beside it.
# Nothing should come, so each tool waits this long; a call that comes ends the wait at once.
OVERLAP_WINDOW = 0.1

IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "You are terse."}}}],
    "tools": [{"name": "bad", "params": {}, "returns": "string"},
              {"name": "good", "params": {}, "returns": "string"}],
})

CALLS = ("bad", "good", "bad")


def answer(text):
    return {"chat": {"text": [text], "finish_reason": "stop"}}


# Each call with arguments of its own: two blocks alike would be one call.
THREE_CALLS = answer("".join(f"[tool_call: {name}]\nn: {n}\n[/tool_call]\n" for n, name in enumerate(CALLS)))
FINAL = answer("[response_text]Done.[/response_text]")


class Calls:
    """Every Python call's entry and exit, under one lock: what it was, and how many ran at once."""

    def __init__(self):
        self.lock = threading.Condition()
        self.entered = []
        self.running = 0
        self.most = 0

    def enter(self, step):
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
            self.entered.append((step, threading.get_ident()))
            self.lock.notify_all()

    def leave(self):
        with self.lock:
            self.running -= 1

    def linger(self):
        """Stays in the calling Python call until another one comes in, or the window has passed."""
        with self.lock:
            self.lock.wait_for(lambda: self.running > 1, OVERLAP_WINDOW)

    def steps(self):
        with self.lock:
            return [step for step, _ in self.entered]


def recorded(calls, step_of, body=lambda *args: None):
    def call(*args):
        calls.enter(step_of(*args))
        try:
            return body(*args)
        finally:
            calls.leave()
    return call


def middleware_step(payload):
    event = json.loads(payload)
    if event["type"] == "intent":
        value = event["value"]
        return ("middleware intent", event["name"], value.get("type") or value.get("tool") or value.get("name"))
    if event["type"] == "error":
        return ("middleware error", event["error"].get("kind"), event["error"].get("tool"))
    return ("middleware", event["type"], None)


def intent_step(name, value, agent_name):
    value = json.loads(value)
    return ("on_intent", name, value.get("type") or value.get("tool") or value.get("name"))


def tool(calls, body):
    def call(arguments):
        calls.linger()
        return body(arguments)
    return call


def raise_bad(arguments):
    raise ValueError("bad tool")


def expected_steps():
    steps = []
    for name in CALLS:
        steps += [("middleware intent", "tool_call", name), ("on_intent", "tool_call", name)]
    for name in CALLS:
        steps.append(("tool", name))
        if name == "bad":
            steps += [("middleware intent", "tool_error", name), ("on_intent", "tool_error", name),
                      ("middleware error", "tool_error", name)]
    for name in CALLS:
        steps += [("middleware intent", "tool_result", name), ("on_intent", "tool_result", name)]
    return steps


def of_the_batch(step):
    return step[0] == "tool" or step[1] in ("tool_call", "tool_error", "tool_result")


@pytest.mark.asyncio
async def test_the_python_calls_of_a_batch_run_alone_and_in_order(model_server):
    # Tools, hooks and failure reports of one batch: never two at once, always in the batch order.
    for attempt in range(RUNS):
        model_server.state.reset()
        model_server.script(THREE_CALLS, FINAL)
        calls = Calls()
        agent = TolvaneNative(IR)
        agent.set_openai_driver("sk-test", model_server.openai_base_url)
        agent.register_tool("bad", recorded(calls, lambda arguments: ("tool", "bad"), tool(calls, raise_bad)))
        agent.register_tool("good", recorded(calls, lambda arguments: ("tool", "good"),
                                             tool(calls, lambda arguments: json.dumps("fine"))))
        agent.on_intent(recorded(calls, intent_step))
        agent.on_middleware_event(recorded(calls, middleware_step))
        session = json.loads(await asyncio.wait_for(agent.run("go", None), TIMEOUT))
        assert session["turns"][-1]["model_response"] == "[response_text]Done.[/response_text]"
        assert calls.most == 1, f"run {attempt}: {calls.most} Python calls ran at once"
        assert [step for step in calls.steps() if of_the_batch(step)] == expected_steps(), f"run {attempt}"
