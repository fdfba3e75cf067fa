"""A run reads its answer's stream lazily when nobody watches the pieces arrive: what the
callbacks get and the session it leaves are the same as when a partial listener watches."""

import asyncio
import json

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 20

IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"},
    "prompt": {"type": "literal", "value": "You are terse."}}}]})

PIECES = ["[response_text]Hel", "lo ", "wor", "ld[/response_text]"]


def chunk(text=None, finish=None):
    delta = {} if text is None else {"content": text}
    return {"id": "c", "object": "chat.completion.chunk", "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def paced_steps(hold_after=None, first_after=0.0):
    """The pieces a millisecond apart, the first `first_after` seconds after the response's head;
    with `hold_after`, held after that many until released."""
    steps = [{"delay": first_after}] if first_after else []
    for index, piece in enumerate(PIECES):
        if index == hold_after:
            steps.append({"hold": True})
        steps += [{"sse": chunk(piece)}, {"delay": 0.001}]
    steps += [{"sse": chunk(finish="stop")}, {"write": "data: [DONE]\n\n"}]
    return steps


# How long a listener waits to hear what it must hear at once.
PROMPTLY = 5


def held(server):
    """Whether the server has written what comes before its hold."""
    state = server.state
    with state.lock:
        return state.lock.wait_for(lambda: any(e["event"] == "held" for e in state.events), TIMEOUT)


def agent_for(server):
    agent = TolvaneNative(IR)
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


def response_deltas(partials):
    return "".join(value["delta"] for kind, value in partials if kind == "response_text")


@pytest.mark.asyncio
async def test_a_paced_answer_ends_the_same_with_and_without_a_partial_listener(model_server):
    outcomes = []
    for listening in (False, True):
        model_server.script({"steps": paced_steps()})
        agent = agent_for(model_server)
        intents, partials = [], []
        agent.on_intent(lambda kind, value, name: intents.append((kind, json.loads(value))))
        if listening:
            agent.on_intent_partial(lambda kind, value, name: partials.append((kind, json.loads(value))))
        session = json.loads(await asyncio.wait_for(agent.run("hi", None), TIMEOUT))
        outcomes.append((intents, session["turns"]))
        if listening:
            assert response_deltas(partials) == "Hello world"
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1][0]["model_response"] == "".join(PIECES)


# A listener set while the run waits for the rest of an answer it was reading lazily hears the
# response text so far at once, before the rest of the answer comes, and then all of it: whether
# the first text came a while after the response's head, as a model's first token does, or with
# the head, when the run read it at once though nobody listened.
@pytest.mark.asyncio
@pytest.mark.parametrize("first_after", [0.2, 0.0], ids=["text after the head", "text with the head"])
async def test_a_listener_set_mid_answer_hears_the_text_so_far_at_once(model_server, first_after):
    model_server.script({"steps": paced_steps(hold_after=2, first_after=first_after),
                         "head_with_body": not first_after})
    agent = agent_for(model_server)
    pending = asyncio.ensure_future(agent.run("hi", None))
    assert await asyncio.to_thread(model_server.state.wait_for_requests, 1, TIMEOUT)
    loop = asyncio.get_running_loop()
    heard = asyncio.Event()
    partials = []

    def listener(kind, value, name):
        partials.append((kind, json.loads(value)))
        loop.call_soon_threadsafe(heard.set)

    if not first_after:
        # The first pieces are written; the run, which read them with the head and nobody
        # listening, gets a moment to hand them over (a fixed engine passes either way).
        assert await asyncio.to_thread(held, model_server)
        await asyncio.sleep(0.05)
    agent.on_intent_partial(listener)
    await asyncio.wait_for(heard.wait(), PROMPTLY)  # the server still holds the rest
    model_server.release(0)
    session = json.loads(await asyncio.wait_for(pending, TIMEOUT))
    assert response_deltas(partials) == "Hello world"
    assert session["turns"][0]["model_response"] == "".join(PIECES)


# Cancelling a run that waits lazily for the rest of its answer ends the wait at once: the
# connection closes while the server still holds the body.
@pytest.mark.asyncio
async def test_cancelling_a_lazily_read_answer_closes_the_connection(model_server):
    model_server.script({"steps": paced_steps(hold_after=2)})
    agent = agent_for(model_server)
    pending = asyncio.ensure_future(agent.run("hi", None))
    assert await asyncio.to_thread(model_server.state.wait_for_requests, 1, TIMEOUT)
    pending.cancel()
    assert await asyncio.to_thread(model_server.wait_for_event, 0, "client_closed", TIMEOUT)
    with pytest.raises(asyncio.CancelledError):
        await pending
