"""What belongs to one run stays with it, and what belongs to the object is read as it is now.

A helper that hands off to the user hears the parent's partial listener slot as it is while the
helper's answer streams: a listener cleared there hears nothing more and is let go at once, and a
listener set there hears the helper's answer so far at once, then the rest. A listener cleared
while the run's pass is calling it (the helper's answer or the object's own) is let go as that
call returns, while the rest of the answer is still to come. Forced restarts are
counted per run: a run that used up some leaves the next run the full number. And a run is
refused with ValueError only when it sent and changed nothing: a helper's run that finds nothing
to answer fails its parent's run with a RuntimeError, an input that a resumed helper's provider
refuses is refused before anything unless a start listener was called first, and a run without
input restarted from run_start answers the same turn again.
"""

import asyncio
import gc
import json
import threading
import weakref

import pytest
from _tolvane_sdk import TolvaneNative
from test_listeners import gemini_model, gemini_streamed_answer, held, streamed

TIMEOUT = 20


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                               "prompt": {"type": "literal", "value": prompt}}}]


IR = json.dumps({"name": "agent", "modelConfig": model_config("You are terse.")})

HANDOFF_IR = json.dumps({
    "name": "agent", "modelConfig": model_config("You are the root."),
    "helpers": [{"name": "writer", "modelConfig": model_config("You write.")}],
    "helperHandoff": {"writer": "user"}})


def agent_on(server, ir=IR):
    agent = TolvaneNative(ir)
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


def answer(text):
    return {"chat": {"text": [text], "finish_reason": "stop"}}


CALL_WRITER = answer("[helper_call: writer]\ninput: x\n[/helper]")
HELPER_ANSWER = ("The writer answers the user directly, in a text long enough to come in many small "
                 "pieces, some before the hold and the rest after it.")


class Heard:
    """A partial listener: the helper's response-text deltas go to `deltas`, every call to
    `calls`; neither refers to the listener. Its first call of the helper's text is told to the
    loop."""

    def __init__(self, deltas, calls, loop=None):
        self.deltas = deltas
        self.calls = calls
        self.loop = loop
        self.first = asyncio.Event() if loop else None

    def __call__(self, kind, value, agent_name):
        self.calls.append((kind, agent_name))
        if kind == "response_text" and agent_name == "writer":
            self.deltas.append(json.loads(value)["delta"])
            if self.loop is not None and len(self.deltas) == 1:
                self.loop.call_soon_threadsafe(self.first.set)


# ---- the parent's listener slot, as a helper hears it ---------------------------------------------

async def helper_streaming(server, listener):
    """A run whose helper's answer is held mid-stream once `listener`, the parent's, has heard its
    first piece: the agent and the run's awaitable."""
    server.script(CALL_WRITER, streamed(HELPER_ANSWER, hold_after=4))
    agent = agent_on(server, HANDOFF_IR)
    agent.on_intent_partial(listener)
    pending = agent.run("go", None)
    await asyncio.wait_for(listener.first.wait(), TIMEOUT)
    assert await asyncio.to_thread(held, server, 1)
    return agent, pending


@pytest.mark.asyncio
async def test_a_listener_cleared_while_a_helper_streams_hears_no_more_and_is_let_go(model_server):
    # clear_listeners() on the parent reaches the helper's answer at once.
    deltas, calls = [], []
    listener = Heard(deltas, calls, asyncio.get_running_loop())
    agent, pending = await helper_streaming(model_server, listener)
    agent.clear_listeners()
    heard_before = len(calls)
    gone = weakref.ref(listener)
    del listener
    gc.collect()
    kept_while_streaming = gone() is not None
    model_server.release(1)
    session = json.loads(await asyncio.wait_for(pending, TIMEOUT))
    assert session["turns"][-1]["model_response"] == CALL_WRITER["chat"]["text"][0]
    assert calls[heard_before:] == [], "the cleared listener heard the rest of the helper's answer"
    assert not kept_while_streaming, "the cleared listener was kept while the helper streamed"


@pytest.mark.asyncio
async def test_a_listener_set_while_a_helper_streams_hears_its_whole_answer(model_server):
    # A listener set on the parent mid-answer hears the helper's answer so far at once, then the
    # rest: its deltas join to the whole answer. The one it replaced hears nothing more.
    loop = asyncio.get_running_loop()
    old_deltas, old_calls = [], []
    old = Heard(old_deltas, old_calls, loop)
    agent, pending = await helper_streaming(model_server, old)
    new_deltas, new_calls = [], []
    new = Heard(new_deltas, new_calls, loop)
    agent.on_intent_partial(new)
    heard_before = len(old_calls)
    # At once: while the server still holds the rest of the answer.
    await asyncio.wait_for(new.first.wait(), TIMEOUT)
    assert HELPER_ANSWER.startswith("".join(new_deltas)) and new_deltas
    model_server.release(1)
    await asyncio.wait_for(pending, TIMEOUT)
    assert "".join(new_deltas) == HELPER_ANSWER, new_deltas
    assert old_calls[heard_before:] == [], "the replaced listener heard the rest of the helper's answer"


# ---- a listener cleared while a pass calls it -----------------------------------------------------

# A listener let go of as its call returns goes within milliseconds; one kept until the answer
# ends stays for good here, since the server holds the rest of the answer until after this.
LET_GO_WITHIN = 5.0


def answer_held_mid_stream(server, provider, whose):
    """An agent on `provider` whose answer ("agent": its own; "writer": its hand-off helper's)
    streams HELPER_ANSWER in small pieces, one event per chunk, held after a few: the agent, the
    index of the held request and the last model response the run will record."""
    def configs(prompt):
        if provider == "openai":
            return model_config(prompt)
        return [{"defaultConfig": {"model": gemini_model(server),
                                   "prompt": {"type": "literal", "value": prompt}}}]

    if provider == "gemini":
        streaming = gemini_streamed_answer(HELPER_ANSWER, hold_after=4)
    else:
        streaming = streamed(HELPER_ANSWER, hold_after=4)
    ir = {"name": "agent", "modelConfig": configs("You are the root.")}
    if whose == "agent":
        server.script(streaming)
        request, response = 0, HELPER_ANSWER
    else:
        ir["helpers"] = [{"name": "writer", "modelConfig": configs("You write.")}]
        ir["helperHandoff"] = {"writer": "user"}
        call = CALL_WRITER["chat"]["text"][0]
        server.script(courier_says(provider, call), streaming)
        request, response = 1, call
    agent = agent_on(server, json.dumps(ir))
    agent.set_gemini_driver("g-key")
    return agent, request, response


class HeldInItsCall:
    """A partial listener whose first call with `speaker`'s response text waits until the test
    lets it return: a call under way. Refers to nothing of the agent."""

    def __init__(self, loop, speaker):
        self.speaker = speaker
        self.loop = loop
        self.called = False
        self.entered = asyncio.Event()
        self.go_on = threading.Event()

    def __call__(self, kind, value, agent_name):
        if kind != "response_text" or agent_name != self.speaker or self.called:
            return
        self.called = True
        self.loop.call_soon_threadsafe(self.entered.set)
        self.go_on.wait(TIMEOUT)


@pytest.mark.asyncio
@pytest.mark.parametrize("provider", ["openai", "gemini"])
@pytest.mark.parametrize("whose", ["writer", "agent"], ids=["the helper's answer", "its own answer"])
async def test_a_listener_cleared_during_its_call_is_let_go_as_the_call_returns(model_server,
                                                                              provider, whose):
    # As a real server sends the next piece while the host clears the listener, the run's pass is
    # calling it, and once the slot is cleared that pass is its last holder: the listener goes as
    # the call returns, while the rest of the answer is still held, not once the answer ends.
    # The listener is in no cycle: it goes when its last reference does, which its finalizer
    # tells. Earlier tests' objects are collected first, so that none is freed during the wait:
    # the module lets go of the references it kept back as such an object goes, which would
    # hide a listener kept that way.
    gc.collect()
    loop = asyncio.get_running_loop()
    agent, request, response = answer_held_mid_stream(model_server, provider, whose)
    listener = HeldInItsCall(loop, whose)
    freed = threading.Event()
    weakref.finalize(listener, freed.set)
    agent.on_intent_partial(listener)
    pending = asyncio.ensure_future(agent.run("go", None))
    try:
        await asyncio.wait_for(listener.entered.wait(), TIMEOUT)
        agent.clear_listeners()
        listener.go_on.set()
        del listener
        assert await asyncio.to_thread(held, model_server, request)
        assert await asyncio.to_thread(freed.wait, LET_GO_WITHIN), (
            "the cleared listener was kept while the answer was held")
    finally:
        model_server.release(request)
        session = json.loads(await asyncio.wait_for(pending, TIMEOUT))
    assert session["turns"][-1]["model_response"] == response


# ---- forced restarts, counted per run -----------------------------------------------------------

FAILURE = {"status": 500, "body": {"error": {"message": "overloaded"}}}
RESTART = json.dumps({"forceStart": "llm_start"})


class Restarter:
    """A middleware hook answering the first `restarts` errors of the current run with a restart
    from llm_start; at the next one it leaves the error unanswered, or cancels the run."""

    def __init__(self, agent):
        self.restarts = 0
        self.errors = 0
        self.cancel = None
        agent.on_middleware_event(self)

    def start_run(self, restarts, cancel=None):
        self.restarts, self.errors, self.cancel = restarts, 0, cancel

    async def __call__(self, payload):
        if json.loads(payload)["type"] != "error":
            return None
        self.errors += 1
        if self.errors <= self.restarts:
            return RESTART
        if self.cancel is not None:
            self.cancel()
        return None


@pytest.mark.asyncio
@pytest.mark.parametrize("first_run_ends", ["failed", "cancelled"])
async def test_each_run_has_its_own_forced_restarts(model_server, first_run_ends):
    # A run that used four restarts leaves the next run of the object all five.
    agent = agent_on(model_server)
    hook = Restarter(agent)
    model_server.script(*[FAILURE] * 5)
    first = agent.run("first", None)
    hook.start_run(4, cancel=first.cancel if first_run_ends == "cancelled" else None)
    if first_run_ends == "failed":
        with pytest.raises(RuntimeError, match="overloaded"):
            await asyncio.wait_for(first, TIMEOUT)
    else:
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(first, TIMEOUT)
    assert len(model_server.requests) == 5

    model_server.script(*[FAILURE] * 3, answer("Fine."))
    hook.start_run(3)
    session = json.loads(await asyncio.wait_for(agent.run("second", None), TIMEOUT))
    assert len(model_server.requests) == 9
    assert session["turns"][-1] == {"input": "second", "model_response": "Fine."}


# ---- ValueError only when nothing was sent or changed ---------------------------------------------

@pytest.mark.asyncio
async def test_a_helper_with_nothing_to_answer_fails_its_parents_run_with_a_runtime_error(model_server):
    # Resumed without input, with a start listener that hands it no session, the helper left on
    # the stack by a cancel has nothing to answer. Its parent's run had begun (the listener was
    # called): that is a failed run, not a refused one.
    model_server.script(CALL_WRITER, {"chat": {"text": ["Partly"], "finish_reason": "stop"}, "done": False,
                                      "then": [{"hold": True}, {"write": "data: [DONE]\n\n"}]})
    agent = agent_on(model_server, HANDOFF_IR)
    started = []
    agent.on_sub_engine_start(lambda helper, session_text: started.append(helper))
    pending = agent.run("the first question", None)
    assert await asyncio.to_thread(held, model_server, 1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    model_server.release(1)
    assert json.loads(agent.export_session())["stack"] == ["agent", "writer"]
    sent = len(model_server.requests)

    with pytest.raises(Exception) as caught:
        await asyncio.wait_for(agent.run(None, None), TIMEOUT)
    assert started == ["writer", "writer"]
    assert len(model_server.requests) == sent
    assert type(caught.value) is RuntimeError, repr(caught.value)
    assert "Nothing to answer" in str(caught.value)


# A root on OpenAI whose courier hands the user over and may ask them something, which keeps it
# on the stack for the next run to resume; the courier's provider is its own.
def courier_agent(server, provider):
    model = {"type": provider, "modelName": "courier-model"}
    if provider == "gemini":
        url = f"{server.url}/v1beta/models/courier-model:streamGenerateContent?alt=sse"
        model["config"] = {"type": "literal", "value": {"url": url}}
    prompt = {"type": "literal", "value": "You deliver."}
    question = {"question": {"type": "string", "optional": False}}
    agent = agent_on(server, json.dumps({
        "name": "agent", "modelConfig": model_config("You are the root."),
        "helpers": [{"name": "courier", "modelConfig": [{"defaultConfig": {"model": model, "prompt": prompt}}],
                     "customIntents": [{"name": "ask_user", "fields": question}]}],
        "helperHandoff": {"courier": "user"}}))
    agent.set_gemini_driver("g-key")
    return agent


ASK_USER = '[custom: ask_user]\nquestion: "Which day suits you?"\n[/custom]'


def courier_says(provider, text):
    if provider == "gemini":
        return {"gemini": {"text": [text], "finish_reason": "STOP"}}
    return answer(text)


@pytest.mark.asyncio
@pytest.mark.parametrize("empty", ["", json.dumps([{"type": "text", "text": ""}])],
                         ids=["text", "parts"])
@pytest.mark.parametrize("provider, start_listener, outcome", [
    # Nothing was sent or changed, no hook called: the courier's own provider refuses the input.
    ("gemini", False, ValueError),
    # The start listener was called before the courier's run refused the input: the run failed.
    ("gemini", True, RuntimeError),
    # OpenAI-compatible services take the empty input.
    ("openai", False, None),
])
async def test_an_empty_input_for_a_resumed_helper_is_refused_by_its_own_provider(
        model_server, empty, provider, start_listener, outcome):
    model_server.script(answer("[helper_call: courier]\ninput: x\n[/helper]"),
                        courier_says(provider, ASK_USER), courier_says(provider, "Tuesday it is."))
    agent = courier_agent(model_server, provider)
    events = []

    def hook(payload):
        events.append(json.loads(payload)["type"])

    agent.on_middleware_event(hook)
    started = []
    if start_listener:
        agent.on_sub_engine_start(lambda helper, session_text: started.append(helper))
    await asyncio.wait_for(agent.run("Deliver my parcel.", None), TIMEOUT)
    before = agent.export_session()
    assert json.loads(before)["stack"] == ["agent", "courier"]
    sent, heard, calls = len(model_server.requests), len(events), len(started)

    if outcome is None:
        session = json.loads(await asyncio.wait_for(agent.run(empty, None), TIMEOUT))
        request = json.loads(model_server.requests[sent]["body"])
        assert request["model"] == "courier-model"
        empty_part = [{"type": "text", "text": ""}]
        assert request["messages"][-1] in ({"role": "user", "content": ""},
                                           {"role": "user", "content": empty_part})
        assert session["stack"] == ["agent"]
        return
    with pytest.raises(Exception) as caught:
        await asyncio.wait_for(agent.run(empty, None), TIMEOUT)
    assert type(caught.value) is outcome, repr(caught.value)
    assert str(caught.value).startswith("Gemini needs a non-empty input"), str(caught.value)
    assert len(model_server.requests) == sent
    if outcome is ValueError:
        assert events[heard:] == [] and started[calls:] == []
        assert agent.export_session() == before
    else:
        assert started[calls:] == ["courier"]


@pytest.mark.asyncio
async def test_a_run_without_input_restarted_from_run_start_answers_the_same_turn(model_server):
    # The restart clears the session and puts back the turn being answered: its user message goes
    # with the retried request, and the new answer replaces the old one.
    model_server.script(answer("First answer."), FAILURE, answer("Second answer."))
    agent = agent_on(model_server)
    restarts = []

    def hook(payload):
        if json.loads(payload)["type"] == "error" and not restarts:
            restarts.append(True)
            return json.dumps({"forceStart": "run_start"})
        return None

    agent.on_middleware_event(hook)
    await asyncio.wait_for(agent.run("the question", None), TIMEOUT)
    session = json.loads(await asyncio.wait_for(agent.run(None, None), TIMEOUT))
    assert restarts == [True]
    assert len(model_server.requests) == 3
    retried = json.loads(model_server.requests[2]["body"])["messages"]
    assert [m["content"] for m in retried if m["role"] == "user"] == ["the question"]
    assert retried[-1] == {"role": "user", "content": "the question"}
    assert session["turns"][-1] == {"input": "the question", "model_response": "Second answer."}
