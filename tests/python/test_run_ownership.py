"""What a run owns goes with it. A cancelled run's calls are never carried out by the next run; a
listener set while a run still reads its answer hears it, also during its last piece; a listener
cleared or replaced is let go at once; setting the listener already set (equal by `==`) changes
nothing; and a run without input that would resume a helper with nothing to answer is refused,
changing nothing, also on an object that imported the session."""

import asyncio
import gc
import json
import threading
import weakref

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 30


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                               "prompt": {"type": "literal", "value": prompt}}}]


IR = json.dumps({"name": "agent", "modelConfig": model_config("You are terse."),
                 "tools": [{"name": "note", "params": {"n": {"type": "int", "optional": False}},
                            "returns": "string"}]})


def chunk(text=None, finish=None):
    delta = {} if text is None else {"content": text}
    return {"id": "c", "object": "chat.completion.chunk", "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def sse(value):
    return "data: " + json.dumps(value) + "\n\n"


def streamed(*pieces, hold_after=None):
    """The pieces, one chunk each, a short pause between them; held after `hold_after` pieces
    until the test releases it. The last piece and the stream's end come in one write: the run
    reads them together, with no wait between its last delivery and its last pass."""
    steps = []
    for index, piece in enumerate(pieces[:-1]):
        if index == hold_after:
            steps.append({"hold": True})
        steps += [{"sse": chunk(piece)}, {"delay": 0.001}]
    steps.append({"write": sse(chunk(pieces[-1])) + sse(chunk(finish="stop")) + "data: [DONE]\n\n"})
    return {"steps": steps}


def agent_on(server, ir=IR):
    agent = TolvaneNative(ir)
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


def pieces_of(text, size=9):
    return [text[k:k + size] for k in range(0, len(text), size)]


def held(server, request):
    state = server.state
    with state.lock:
        return state.lock.wait_for(
            lambda: any(e["event"] == "held" and e["request"] == request for e in state.events), TIMEOUT)


class Heard:
    """A partial listener that keeps the response-text deltas it hears."""

    def __init__(self, then=None):
        self.deltas = []
        self.then = then

    def __call__(self, kind, value, agent):
        if kind == "response_text":
            self.deltas.append(json.loads(value)["delta"])
            if self.then is not None:
                self.then(self, json.loads(value))

    @property
    def text(self):
        return "".join(self.deltas)


# ---- a cancelled run's calls ---------------------------------------------------------------------

BLOCKS = 1500


@pytest.mark.asyncio
async def test_the_next_run_never_carries_out_a_cancelled_runs_calls(model_server):
    """The run is cancelled from a thread as its answer's last piece has been heard, so that the
    cancel lands while the answer's last pass (long: many blocks) queues its calls. Whatever the
    moment, no call of the cancelled run starts after cancel() returned, and the next run runs no
    call and records nothing of the cancelled one."""
    calls = "".join(f"[tool_call: note]\nn: {i}\n[/tool_call]\n" for i in range(BLOCKS))
    for attempt in range(8):
        model_server.state.reset()
        model_server.script(streamed(calls[: len(calls) // 2], calls[len(calls) // 2:], "[response_text]Done"))
        agent = agent_on(model_server)
        lock = threading.Lock()
        order = {"now": 0, "cancelled": None, "started": []}

        def note(arguments):
            with lock:
                order["now"] += 1
                order["started"].append(order["now"])
            return json.dumps("noted")

        agent.register_tool("note", note)
        last_piece = threading.Event()

        def on_partial(kind, value, name):
            if kind == "response_text" and "Done" in json.loads(value)["text"]:
                last_piece.set()

        agent.on_intent_partial(on_partial)
        pending = agent.run("go", None)

        def cancel():
            last_piece.wait(TIMEOUT)
            pending.cancel()
            with lock:
                order["now"] += 1
                order["cancelled"] = order["now"]

        canceller = threading.Thread(target=cancel)
        canceller.start()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(pending, TIMEOUT)
        await asyncio.to_thread(canceller.join, TIMEOUT)
        at_cancel = json.loads(agent.export_session())
        with lock:
            late = [at for at in order["started"] if at > order["cancelled"]]
            before = len(order["started"])
        assert late == [], f"attempt {attempt}: {len(late)} calls started after cancel() returned"

        agent.clear_listeners()
        # A second answer, asked for only by a run that carried out the cancelled run's calls.
        model_server.script(streamed("[response_text]Fresh.[/response_text]"),
                            streamed("[response_text]Fresh.[/response_text]"))
        session = json.loads(await asyncio.wait_for(agent.run("again", None), TIMEOUT))
        with lock:
            assert len(order["started"]) == before, f"attempt {attempt}: the next run ran the cancelled run's calls"
        assert session["turns"] == at_cancel["turns"] + [
            {**session["turns"][-1], "input": "again", "model_response": "[response_text]Fresh.[/response_text]"}]
        assert len(session["turns"]) == len(at_cancel["turns"]) + 1, f"attempt {attempt}"


# ---- listeners ---------------------------------------------------------------------------------

ANSWER = ("The quick brown fox jumps over the lazy dog while the careful reader counts every letter "
          "of this sentence, which goes on long enough to arrive in many small pieces.")


@pytest.mark.asyncio
@pytest.mark.parametrize("setter", ["inside the listener", "another thread"])
async def test_a_listener_set_during_the_last_piece_hears_the_answer(model_server, setter):
    """The listener being told the answer's last piece sets a new one (itself, or through another
    thread whose call it waits for); the stream ends right after. The new listener hears the
    whole answer, once."""
    model_server.script(streamed(*pieces_of(ANSWER)))
    agent = agent_on(model_server)
    late = Heard()

    def set_late():
        agent.on_intent_partial(late)

    def on_last(listener, value):
        if value["text"] != ANSWER:
            return
        if setter == "inside the listener":
            set_late()
        else:
            thread = threading.Thread(target=set_late)
            thread.start()
            thread.join(TIMEOUT)

    first = Heard(then=on_last)
    agent.on_intent_partial(first)
    session = json.loads(await asyncio.wait_for(agent.run("go", None), TIMEOUT))
    assert session["turns"][-1]["model_response"] == ANSWER
    assert first.text == ANSWER
    assert late.text == ANSWER


class SelfListener:
    """A listener that refers to the object it listens to."""

    def __init__(self, agent):
        self.agent = agent
        self.heard = 0

    def __call__(self, kind, value, name):
        self.heard += 1


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["cleared after the run", "replaced after the run",
                                 "cleared while the run waits", "its own object dropped"])
async def test_a_listener_let_go_of_is_freed_at_once(model_server, how):
    model_server.script(streamed(*pieces_of(ANSWER), hold_after=3))
    agent = agent_on(model_server)
    listener = SelfListener(agent)
    gone = weakref.ref(listener)
    agent.on_intent_partial(listener)
    pending = agent.run("go", None)
    assert await asyncio.to_thread(held, model_server, 0)
    assert listener.heard > 0
    if how == "cleared while the run waits":
        agent.clear_listeners()
        del listener
        gc.collect()
        assert gone() is None, "the listener stayed referenced while the run waited"
        model_server.release(0)
        await asyncio.wait_for(pending, TIMEOUT)
        return
    model_server.release(0)
    await asyncio.wait_for(pending, TIMEOUT)
    if how == "replaced after the run":
        agent.on_intent_partial(Heard())
    else:
        agent.clear_listeners()
    del listener
    if how == "its own object dropped":
        del agent, pending
    gc.collect()
    assert gone() is None, "the listener stayed referenced"


class Reader:
    def __init__(self):
        self.heard = Heard()

    def on_partial(self, kind, value, name):
        self.heard(kind, value, name)


@pytest.mark.asyncio
async def test_the_same_bound_method_set_again_changes_nothing(model_server):
    """`self.on_partial` is a new object at every access; set again (from inside it, from a thread
    and from the loop while the run waits), it is still the listener already set: nothing of the
    answer is heard twice."""
    model_server.script(streamed(*pieces_of(ANSWER), hold_after=5))
    agent = agent_on(model_server)
    reader = Reader()

    def again(listener, value):
        agent.on_intent_partial(reader.on_partial)
        thread = threading.Thread(target=agent.on_intent_partial, args=(reader.on_partial,))
        thread.start()
        thread.join(TIMEOUT)

    reader.heard.then = again
    agent.on_intent_partial(reader.on_partial)
    pending = agent.run("go", None)
    assert await asyncio.to_thread(held, model_server, 0)
    agent.on_intent_partial(reader.on_partial)
    model_server.release(0)
    await asyncio.wait_for(pending, TIMEOUT)
    assert reader.heard.text == ANSWER


# ---- a run without input after a helper left on the stack ------------------------------------------

HELPER_IR = json.dumps({
    "name": "agent", "modelConfig": model_config("You are the root."),
    "helpers": [{"name": "writer", "modelConfig": model_config("You write."),
                 "customIntents": [{"name": "ask_user",
                                    "fields": {"question": {"type": "string", "optional": False}}}]}],
    "helperHandoff": {"writer": "user"}})


def answer(text):
    return {"chat": {"text": [text], "finish_reason": "stop"}}


CALL_WRITER = answer("[helper_call: writer]\ntopic: x\n[/helper]")


@pytest.mark.asyncio
@pytest.mark.parametrize("left", ["cancelled", "failed", "stayed"])
async def test_a_run_without_input_never_resumes_a_helper_with_an_earlier_question(model_server, left):
    """A helper left on the stack (its run cancelled mid-stream, failed, or handed the user over)
    has nothing to answer without a new input: the run is refused with a ValueError before it
    sends or changes anything, on the object and on a fresh one importing its session; with an
    input, the helper gets that input."""
    helper_answer = {
        "cancelled": {"chat": {"text": ["Partly"], "finish_reason": "stop"}, "done": False,
                      "then": [{"hold": True}, {"write": "data: [DONE]\n\n"}]},
        "failed": {"status": 500, "body": {"error": {"message": "overloaded"}}},
        "stayed": answer("[custom: ask_user]\nquestion: Which one?\n[/custom]"),
    }[left]
    model_server.script(CALL_WRITER, helper_answer)
    agent = agent_on(model_server, HELPER_IR)
    pending = agent.run("the first question", None)
    if left == "cancelled":
        assert await asyncio.to_thread(model_server.state.wait_for_requests, 2, TIMEOUT)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        model_server.release(1)
    elif left == "failed":
        with pytest.raises(RuntimeError):
            await asyncio.wait_for(pending, TIMEOUT)
    else:
        await asyncio.wait_for(pending, TIMEOUT)
    exported = agent.export_session()
    assert json.loads(exported)["stack"] == ["agent", "writer"]

    fresh = agent_on(model_server, HELPER_IR)
    fresh.import_session(exported)
    sent = len(model_server.requests)
    for target in (agent, fresh):
        with pytest.raises(ValueError, match="^Nothing to answer"):
            await asyncio.wait_for(target.run(None, None), TIMEOUT)
        assert len(model_server.requests) == sent
        assert target.export_session() == exported

    model_server.script(answer("[response_text]The blue one.[/response_text]"))
    session = json.loads(await asyncio.wait_for(agent.run("the blue one", None), TIMEOUT))
    request = json.loads(model_server.requests[-1]["body"])
    assert request["messages"][0]["content"].startswith("You write.")
    assert [m["content"] for m in request["messages"] if m["role"] == "user"] == ["the blue one"]
    assert session["stack"] == ["agent"]
