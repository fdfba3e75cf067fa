"""Partial listeners and cancels that join a run from outside: set from the loop, from threads
and from inside listeners, on the same object or another; cancels from the loop and from inside
callbacks. A listener set mid-answer hears the answer so far once, then the rest, so that its
deltas join to exactly the answer; setting the listener already set changes nothing; a cancelled
answer reaches nobody; and neither setting a listener nor cancelling waits for a run."""

import asyncio
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from _tolvane_sdk import TolvaneNative
from fakes import gemini_protocol, model_server as fake

TIMEOUT = 20
# What a cancel that does not wait takes, with room for a busy shared machine: a cancel that
# waits for the run's thread waits for the callback it was called from (for good) or for a held
# callback that is released only after the cancel returned (TIMEOUT).
QUICK = 5.0

IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"},
    "prompt": {"type": "literal", "value": "You are terse."}}}]})

ANSWER = ("The quick brown fox jumps over the lazy dog while the careful reader counts every "
          "letter of this sentence, which goes on long enough to arrive in many small pieces, "
          "one after another, until the listener has heard all of it exactly once, no more.")


def chunk(text=None, finish=None):
    delta = {} if text is None else {"content": text}
    return {"id": "c", "object": "chat.completion.chunk", "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def pieces_of(text, size=9):
    return [text[k:k + size] for k in range(0, len(text), size)]


USAGE = {"prompt_tokens": 11, "completion_tokens": 150, "total_tokens": 161}


def streamed(text, hold_after=None, pause=0.001, usage=None):
    """The text in small pieces, a pause between them; held after `hold_after` pieces until the
    test releases it. `usage` "null": framed as OpenAI frames a stream whose request asks for
    usage (the role's chunk first, "usage": null on every chunk, USAGE on a last chunk without
    choices); "counts so far": the same with the counts so far on every chunk in place of null,
    as servers with continuous usage stats send them; otherwise bare text chunks and a finish."""
    pieces = pieces_of(text)
    if usage:
        chat = {"text": pieces, "finish_reason": "stop", "usage": USAGE,
                "continuous_usage": usage == "counts so far"}
        events = fake.chat_events(chat, include_usage=True)
        lead, texts, rest = events[:1], events[1:1 + len(pieces)], events[1 + len(pieces):]
    else:
        lead, texts, rest = [], [chunk(piece) for piece in pieces], [chunk(finish="stop")]
    steps = [{"sse": event} for event in lead]
    for index, event in enumerate(texts):
        if index == hold_after:
            steps.append({"hold": True})
        steps += [{"sse": event}, {"delay": pause}]
    steps += [{"sse": event} for event in rest] + [{"write": "data: [DONE]\n\n"}]
    return {"steps": steps}


def agent_for(server):
    agent = TolvaneNative(IR)
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


class Heard:
    """A partial listener that keeps the response-text deltas it hears, and tells the loop."""

    def __init__(self, loop=None):
        self.deltas = []
        self.calls = 0
        self._loop = loop
        self.first = asyncio.Event() if loop else None

    def __call__(self, kind, value, agent):
        self.calls += 1
        if kind == "response_text":
            self.deltas.append(json.loads(value)["delta"])
        if self._loop is not None and self.calls == 1:
            self._loop.call_soon_threadsafe(self.first.set)

    @property
    def text(self):
        return "".join(self.deltas)


def held(server, request=0):
    """Whether the server has written what comes before the hold of that request."""
    state = server.state
    with state.lock:
        return state.lock.wait_for(
            lambda: any(e["event"] == "held" and e["request"] == request for e in state.events),
            TIMEOUT)


async def release_and_finish(server, pending, request=0):
    server.release(request)
    return json.loads(await asyncio.wait_for(pending, TIMEOUT))


# ---- a listener that sets listeners ------------------------------------------------------------

DEADLOCK_SCRIPT = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from fakes.model_server import ServerThread
from _tolvane_sdk import TolvaneNative
import test_listeners as t

async def main():
    server = ServerThread()
    try:
        for _ in range(3):
            server.script(t.streamed(t.ANSWER), t.streamed(t.ANSWER))
            a, b = t.agent_for(server), t.agent_for(server)
            heard = {"a": 0, "b": 0}

            def on(name, own, other):
                def listener(kind, value, agent):
                    heard[name] += 1
                    # Each listener sets a new listener on the other object, and itself again.
                    other.on_intent_partial(on("b" if name == "a" else "a", other, own))
                    own.on_intent_partial(listener)
                return listener

            a.on_intent_partial(on("a", a, b))
            b.on_intent_partial(on("b", b, a))
            await asyncio.wait_for(asyncio.gather(a.run("hi", None), b.run("hi", None)), 30)
            assert heard["a"] and heard["b"], heard
            server.state.reset()
    finally:
        server.stop()
    print("ok")

asyncio.run(main())
"""


def test_listeners_that_set_listeners_on_each_others_objects_never_deadlock():
    # Two objects stream at once and each one's listener sets listeners on the other: in a
    # subprocess, so that a deadlock fails the test instead of hanging the suite.
    here = Path(__file__).parent
    done = subprocess.run([sys.executable, "-c", DEADLOCK_SCRIPT, str(here)], cwd=here,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]


# ---- catching a late listener up ----------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("hold_after", [1, 6, 20])
async def test_a_listener_set_mid_answer_hears_it_once(model_server, hold_after):
    # The run reads the first pieces with nobody listening; the listener set then hears them as
    # one delta, before the rest comes, and the rest after: its deltas join to the answer.
    loop = asyncio.get_running_loop()
    for attempt in range(4):
        model_server.script(streamed(ANSWER, hold_after=hold_after))
        agent = agent_for(model_server)
        pending = asyncio.ensure_future(agent.run("hi", None))
        assert await asyncio.to_thread(held, model_server, attempt)
        await asyncio.sleep(0.02)  # the run takes what came (a fixed engine passes either way)
        listener = Heard(loop)
        agent.on_intent_partial(listener)
        await asyncio.wait_for(listener.first.wait(), TIMEOUT)  # while the server holds the rest
        assert ANSWER.startswith(listener.text) and listener.text, (attempt, listener.deltas)
        session = await release_and_finish(model_server, pending, attempt)
        assert listener.text == ANSWER, (attempt, listener.deltas)
        assert session["turns"][0]["model_response"] == ANSWER


LONG_ANSWER = ANSWER * 3  # 82 pieces


GEMINI_USAGE = {"promptTokenCount": 11, "candidatesTokenCount": 150, "totalTokenCount": 161}


def gemini_model(server):
    """A Gemini model on the server, for a model configuration."""
    url = f"{server.url}/v1beta/models/g:streamGenerateContent?alt=sse"
    return {"type": "gemini", "modelName": "g", "config": {"type": "literal", "value": {"url": url}}}


def gemini_streamed_answer(text, hold_after, usage=False):
    """The text as Gemini streams it, in the pieces and pauses of `streamed`, held after
    `hold_after` pieces. With `usage`, every chunk carries "usageMetadata" as the service sends
    it, the prompt's count until GEMINI_USAGE on the last."""
    answer = {"text": pieces_of(text), "finish_reason": "STOP"}
    if usage:
        answer["usage"] = GEMINI_USAGE
    *writes, last = gemini_protocol.stream_steps(answer)
    steps = []
    for index, write in enumerate(writes):
        if index == hold_after:
            steps.append({"hold": True})
        steps += [write, {"delay": 0.001}]
    return {"steps": steps + [last]}


def gemini_streamed(server, text, hold_after, usage=False):
    """A Gemini agent, and the text streamed to it as `streamed` does, held after `hold_after`
    pieces (with `usage`, as gemini_streamed_answer says)."""
    agent = TolvaneNative(json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": gemini_model(server), "prompt": {"type": "literal", "value": "You are terse."}}}]}))
    agent.set_gemini_driver("g-key")
    return agent, gemini_streamed_answer(text, hold_after, usage)


@pytest.mark.asyncio
@pytest.mark.parametrize("framing", ["openai", "openai usage null", "openai usage on every chunk",
                                     "gemini", "gemini usage on every chunk"])
@pytest.mark.parametrize("hold_after", [6, 20, 60])
async def test_a_listener_set_mid_answer_is_caught_up_in_one_call(model_server, hold_after, framing):
    # Nobody listens, so the run leaves the pieces unread as they come; the listener set then
    # hears all of them in one call (the white space at its end waits for what follows), then
    # the rest as it comes. A piece that reaches the run's connection only after the listener
    # was set (a busy machine) is a delta of its own: then the attempt is made again. Heard one
    # call per piece, the backlog came as a burst of `hold_after` calls every time. "openai
    # usage null" frames the stream as OpenAI and LitServe do: "usage": null on every chunk
    # behind its text, the counts last, and those are the turn's usage. The framings "on every
    # chunk" put counts behind every piece of text, as Gemini and servers with continuous usage
    # stats do: the listener still hears the backlog in one call, and the turn's usage is the
    # last counts sent.
    loop = asyncio.get_running_loop()
    so_far = "".join(pieces_of(LONG_ANSWER)[:hold_after])
    usage = {"openai usage null": "null", "openai usage on every chunk": "counts so far"}.get(framing)
    for attempt in range(4):
        if framing.startswith("gemini"):
            agent, answer = gemini_streamed(model_server, LONG_ANSWER, hold_after,
                                            usage=framing.endswith("on every chunk"))
        else:
            agent = agent_for(model_server)
            answer = streamed(LONG_ANSWER, hold_after=hold_after, usage=usage)
        model_server.script(answer)
        pending = asyncio.ensure_future(agent.run("hi", None))
        assert await asyncio.to_thread(held, model_server, attempt)
        await asyncio.sleep(0.02)  # the pieces written reach the run's connection
        listener = Heard(loop)
        agent.on_intent_partial(listener)
        await asyncio.wait_for(listener.first.wait(), TIMEOUT)  # while the server holds the rest
        first = listener.deltas[0]
        assert so_far.startswith(first) and first, (attempt, listener.deltas)
        session = await release_and_finish(model_server, pending, attempt)
        assert listener.text == LONG_ANSWER, (attempt, listener.deltas)
        assert listener.calls == len(listener.deltas)
        assert session["turns"][0]["model_response"] == LONG_ANSWER
        (turn,) = json.loads(agent.get_metadata())["turns"]
        assert turn["finish_reason"] == "stop"
        if usage or framing == "gemini usage on every chunk":
            assert turn["usage"] == dict(USAGE, reasoning_tokens=0, cached_tokens=0)
        if first == so_far.rstrip():
            break
    else:
        pytest.fail(f"never caught up in one call: the last time it first heard {first!r} of {so_far!r}")


@pytest.mark.asyncio
async def test_listeners_set_from_threads_at_once_each_hear_a_prefix_and_the_last_all(model_server):
    loop = asyncio.get_running_loop()
    model_server.script(streamed(ANSWER, hold_after=8))
    agent = agent_for(model_server)
    pending = asyncio.ensure_future(agent.run("hi", None))
    assert await asyncio.to_thread(held, model_server)
    listeners = [Heard() for _ in range(8)]
    start = threading.Barrier(len(listeners))

    def set_one(listener):
        start.wait()
        agent.on_intent_partial(listener)

    threads = [threading.Thread(target=set_one, args=(one,)) for one in listeners]
    for thread in threads:
        thread.start()
    for thread in threads:
        await asyncio.to_thread(thread.join, TIMEOUT)
    last = Heard(loop)
    agent.on_intent_partial(last)
    await asyncio.wait_for(last.first.wait(), TIMEOUT)
    await release_and_finish(model_server, pending)
    for listener in listeners:
        assert ANSWER.startswith(listener.text), listener.deltas
    assert last.text == ANSWER, last.deltas


@pytest.mark.asyncio
async def test_setting_the_listener_already_set_changes_nothing(model_server):
    # Set again from inside itself at every event and from the loop between them, it hears each
    # piece once: exactly what a listener set once hears.
    loop = asyncio.get_running_loop()
    once, again = Heard(), Heard()
    outcomes = []
    for listener, repeat in ((once, False), (again, True)):
        model_server.script(streamed(ANSWER))
        agent = agent_for(model_server)

        def listening(kind, value, name, listener=listener, agent=agent, repeat=repeat):
            listener(kind, value, name)
            if repeat:
                agent.on_intent_partial(listening)
                loop.call_soon_threadsafe(agent.on_intent_partial, listening)

        agent.on_intent_partial(listening)
        pending = asyncio.ensure_future(agent.run("hi", None))
        while not pending.done():
            if repeat:
                agent.on_intent_partial(listening)
            await asyncio.sleep(0)
        outcomes.append(json.loads(await pending)["turns"])
    assert again.text == ANSWER and once.text == ANSWER
    assert again.calls == once.calls
    assert outcomes[0] == outcomes[1]


# ---- a cancelled answer -------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_a_listener_set_after_a_cancel_hears_nothing_of_the_cancelled_answer(model_server):
    loop = asyncio.get_running_loop()
    model_server.script(streamed("SECRET partial answer", hold_after=2), streamed("next answer"))
    agent = agent_for(model_server)
    first = Heard(loop)
    agent.on_intent_partial(first)
    pending = asyncio.ensure_future(agent.run("hi", None))
    await asyncio.wait_for(first.first.wait(), TIMEOUT)
    assert await asyncio.to_thread(held, model_server)
    agent.clear_listeners()
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    late = Heard()
    agent.on_intent_partial(late)
    assert late.calls == 0
    await asyncio.wait_for(agent.run("again", None), TIMEOUT)
    assert late.text == "next answer", late.deltas


# ---- cancels from callbacks ---------------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("when", ["set before the run", "set mid-answer"])
async def test_a_listener_that_cancels_its_run_is_not_called_again(model_server, when):
    loop = asyncio.get_running_loop()
    model_server.script(streamed(ANSWER, hold_after=3 if when == "set mid-answer" else 12))
    agent = agent_for(model_server)
    pending = []
    took, after = [], []
    returned = threading.Event()

    def cancelling(kind, value, name):
        if took:
            after.append(value)
            return
        started = time.monotonic()
        pending[0].cancel()
        took.append(time.monotonic() - started)
        returned.set()

    if when == "set before the run":
        agent.on_intent_partial(cancelling)
    pending.append(agent.run("hi", None))
    if when == "set mid-answer":
        assert await asyncio.to_thread(held, model_server)
        agent.on_intent_partial(cancelling)
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(pending[0], TIMEOUT)
    exported = agent.export_session()
    agent.import_session(exported)  # the object is free at once
    model_server.release(0)
    # The loop may see the cancel before the listener has come out of cancel().
    assert await asyncio.to_thread(returned.wait, TIMEOUT)
    assert took[0] < QUICK, took
    assert after == []
    agent.clear_listeners()
    model_server.script(streamed("fine"))
    session = json.loads(await asyncio.wait_for(agent.run("next", None), TIMEOUT))
    assert [(t["input"], t["model_response"]) for t in session["turns"]][-1] == ("next", "fine")


class Blocking:
    """A plain-function callback that blocks on its first call until released."""

    def __init__(self, answer=None):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()
        self.calls = 0
        self._answer = answer

    def __call__(self, *args):
        self.calls += 1
        if self.calls == 1:
            self.entered.set()
            self.release.wait(TIMEOUT)
            self.returned.set()
        return self._answer


@pytest.mark.asyncio
@pytest.mark.parametrize("callback", ["on_intent", "on_middleware_event", "on_intent_partial"])
async def test_a_run_cancelled_while_its_plain_callback_runs_frees_the_object_at_once(
        model_server, callback):
    # The callback still runs on its thread; the object is free the moment the cancel is
    # through, and what the callback answers is dropped. The next run does not wait for a hook;
    # a partial listener is called inside the orchestrator's pass, whose lock the next run's
    # first pass waits for, so there it goes once the listener has returned.
    waits_for_it = callback == "on_intent_partial"
    model_server.script(streamed(ANSWER))
    agent = agent_for(model_server)
    blocking = Blocking()
    getattr(agent, callback)(blocking)
    first = agent.run("a", None)
    try:
        assert await asyncio.to_thread(blocking.entered.wait, TIMEOUT)
        started = time.monotonic()
        first.cancel()
        took = time.monotonic() - started
        with pytest.raises(asyncio.CancelledError):
            await first
        exported = agent.export_session()
        agent.import_session(exported)
        agent.clear_session()
        agent.import_session(exported)
        model_server.state.reset()
        model_server.script(streamed("fine"))
        if waits_for_it:
            blocking.release.set()
        session = json.loads(await asyncio.wait_for(agent.run("b", None), TIMEOUT))
        assert blocking.returned.is_set() == waits_for_it
    finally:
        blocking.release.set()
    assert took < QUICK
    inputs = [t["input"] for t in json.loads(exported)["turns"]]
    assert [t["input"] for t in session["turns"]] == inputs + ["b"]
    assert session["turns"][-1]["model_response"] == "fine"
    assert await asyncio.to_thread(blocking.returned.wait, TIMEOUT)
    # Nothing of the cancelled run came after: the session is still the next run's.
    assert json.loads(agent.export_session()) == session
