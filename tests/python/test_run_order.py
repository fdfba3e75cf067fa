"""Runs on one object take turns: a run started while another is in flight waits for it, runs
start in the order they were called, and a run cancelled while it waits leaves no trace. A
cancelled run leaves the line at once, even while its tool still runs, and the session is the
run's while it is in flight."""

import asyncio
import json
import threading

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 60

IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"},
    "prompt": {"type": "literal", "value": "You are terse."}}}]})


TOOL_IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"},
    "prompt": {"type": "literal", "value": "You are terse."}}}],
    "tools": [{"name": "hold", "params": {"key": {"type": "string", "optional": False}},
               "returns": "string"}]})

# How long a test waits for what must happen at once; a run that waits for a blocked tool
# instead fails the test after this, rather than hanging it.
PROMPTLY = 10


def chunk(delta, finish_reason=None):
    return {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 0, "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}


def answer_text(i):
    return f"[response_text]answer {i} is {chr(ord('A') + i % 26) * 4}[/response_text]"


def paced_answer(i):
    """Answer i in several chunks with short pauses between them, so that runs which overlap
    stream into each other instead of one after another."""
    text = answer_text(i)
    pieces = [text[k:k + 7] for k in range(0, len(text), 7)]
    steps = []
    for piece in pieces:
        steps += [{"sse": chunk({"content": piece})}, {"delay": 0.002}]
    steps += [{"sse": chunk({}, "stop")}, {"write": "data: [DONE]\n\n"}]
    return {"steps": steps}


def held_answer(i):
    """Answer i, whose stream stays open until the test releases it."""
    return {"chat": {"text": [answer_text(i)], "finish_reason": "stop"}, "done": False,
            "then": [{"hold": True}, {"write": "data: [DONE]\n\n"}]}


def agent_on(server):
    agent = TolvaneNative(IR)
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


def turns(session):
    return [(turn["input"], turn["model_response"]) for turn in session["turns"]]


def user_texts(server):
    return [[m["content"] for m in json.loads(r["body"])["messages"] if m["role"] == "user"]
            for r in server.requests]


class Hook:
    def __init__(self, agent):
        self.events = []
        agent.on_middleware_event(self)

    async def __call__(self, payload):
        event = json.loads(payload)
        self.events.append((event["type"], event.get("prompt")))
        return None


@pytest.mark.asyncio
@pytest.mark.parametrize("count", [2, 50])
async def test_concurrent_runs_take_turns_in_call_order(model_server, count):
    model_server.script(*[paced_answer(i) for i in range(count)])
    agent = agent_on(model_server)
    pending = [agent.run(f"question {i}", None) for i in range(count)]
    sessions = [json.loads(text)
                for text in await asyncio.wait_for(asyncio.gather(*pending), TIMEOUT)]

    expected = [(f"question {i}", answer_text(i)) for i in range(count)]
    # Each run's session ends with its own clean turn, written before the next run began.
    for i, session in enumerate(sessions):
        assert turns(session) == expected[:i + 1], f"run {i}"
    assert turns(json.loads(agent.export_session())) == expected
    # One request per run, each sent after the run before it had ended.
    assert [texts[-1] for texts in user_texts(model_server)] == [q for q, _ in expected]
    assert [len(texts) for texts in user_texts(model_server)] == list(range(1, count + 1))


@pytest.mark.asyncio
async def test_a_run_cancelled_while_it_waits_leaves_no_trace(model_server):
    model_server.script(held_answer(0), paced_answer(2), paced_answer(3))
    agent = agent_on(model_server)
    hook = Hook(agent)
    first, second, third, fourth = (agent.run(text, None) for text in ("a", "b", "c", "d"))
    assert await asyncio.to_thread(model_server.state.wait_for_requests, 1, TIMEOUT)

    second.cancel()
    # The cancelled future's done-callbacks, which pass the cancellation on to the waiting run,
    # were scheduled by cancel(); this yield lets them run before the first run is let go.
    await asyncio.sleep(0)
    model_server.release(0)
    done = await asyncio.wait_for(asyncio.gather(first, third, fourth), TIMEOUT)
    with pytest.raises(asyncio.CancelledError):
        await second

    expected = [("a", answer_text(0)), ("c", answer_text(2)), ("d", answer_text(3))]
    assert [turns(json.loads(text)) for text in done] == [expected[:1], expected[:2], expected]
    assert turns(json.loads(agent.export_session())) == expected
    assert user_texts(model_server) == [["a"], ["a", "c"], ["a", "c", "d"]]
    assert hook.events == [(kind, prompt) for text in "acd" for kind, prompt in
                           [("run_start", None), ("llm_start", text), ("intent", None),
                            ("llm_end", None), ("run_complete", None)]]

    # The object is still usable afterwards.
    model_server.script(paced_answer(4))
    session = json.loads(await asyncio.wait_for(agent.run("e", None), TIMEOUT))
    assert turns(session)[-1] == ("e", answer_text(4))


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["failure", "cancellation"])
async def test_a_run_that_fails_or_is_cancelled_in_flight_lets_the_next_one_in(model_server, ending):
    first_answer = {"status": 500, "body": "down"} if ending == "failure" else held_answer(0)
    model_server.script(first_answer, paced_answer(1))
    agent = agent_on(model_server)
    first, second = agent.run("a", None), agent.run("b", None)
    assert await asyncio.to_thread(model_server.state.wait_for_requests, 1, TIMEOUT)
    if ending == "failure":
        with pytest.raises(RuntimeError):
            await asyncio.wait_for(first, TIMEOUT)
    else:
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first

    session = json.loads(await asyncio.wait_for(second, TIMEOUT))
    assert [turn["input"] for turn in session["turns"]] == ["a", "b"]
    assert turns(session)[-1] == ("b", answer_text(1))
    assert len(model_server.requests) == 2


def test_a_run_refused_for_want_of_an_event_loop_takes_no_place(model_server):
    agent = agent_on(model_server)
    with pytest.raises(RuntimeError):
        agent.run("refused", None)
    model_server.script(paced_answer(0))

    async def run_once():
        return json.loads(await asyncio.wait_for(agent.run("question 0", None), TIMEOUT))

    assert turns(asyncio.run(run_once())) == [("question 0", answer_text(0))]


@pytest.mark.asyncio
async def test_a_run_started_from_a_callback_of_a_run_follows_it(model_server):
    # Awaiting it there would wait for the run that awaits the callback; started and left to run,
    # it takes its turn after the current run.
    model_server.script(paced_answer(0), paced_answer(1))
    agent = agent_on(model_server)
    follow_ups = []

    async def on_intent(name, value, agent_name):
        if name == "response_text" and not follow_ups:
            follow_ups.append(asyncio.ensure_future(agent.run("follow-up", None)))
        return None

    agent.on_intent(on_intent)
    first = json.loads(await asyncio.wait_for(agent.run("question 0", None), TIMEOUT))
    second = json.loads(await asyncio.wait_for(follow_ups[0], TIMEOUT))
    assert turns(first) == [("question 0", answer_text(0))]
    assert turns(second) == [("question 0", answer_text(0)), ("follow-up", answer_text(1))]


class BlockingTool:
    """A tool that blocks until the test releases it (or, as a bound, for TIMEOUT seconds)."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()

    def __call__(self, arguments):
        self.entered.set()
        self.release.wait(TIMEOUT)
        self.returned.set()
        return json.dumps({"late": True})


@pytest.mark.asyncio
async def test_a_run_cancelled_while_its_tool_blocks_lets_the_next_run_in_at_once(model_server):
    tool_call = '[tool_call: hold]\nkey: "k"\n[/tool_call]'
    model_server.script({"chat": {"text": [tool_call], "finish_reason": "stop"}},
                        paced_answer(1), paced_answer(2))
    agent = TolvaneNative(TOOL_IR)
    agent.set_openai_driver("sk-test", model_server.openai_base_url)
    tool = BlockingTool()
    agent.register_tool("hold", tool)
    try:
        first, second = agent.run("a", None), agent.run("b", None)
        assert await asyncio.to_thread(tool.entered.wait, TIMEOUT)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first

        # The second run goes while the first one's tool still blocks.
        session = json.loads(await asyncio.wait_for(second, PROMPTLY))
        assert not tool.returned.is_set()
        assert [turn[0] for turn in turns(session)] == ["a", "b"]
        assert turns(session)[-1] == ("b", answer_text(1))
    finally:
        tool.release.set()
    assert await asyncio.to_thread(tool.returned.wait, TIMEOUT)

    # The late result went nowhere: the next run builds on the second run's session as it was.
    third = json.loads(await asyncio.wait_for(agent.run("c", None), TIMEOUT))
    assert turns(third) == turns(session) + [("c", answer_text(2))]
    assert len(model_server.requests) == 3


@pytest.mark.asyncio
@pytest.mark.parametrize("change", ["import", "clear"])
async def test_the_session_cannot_be_changed_while_a_run_is_in_flight(model_server, change):
    refusals = {"import": "cannot import a session while a run is in progress",
                "clear": "cannot clear the session while a run is in progress"}
    model_server.script(paced_answer(0), held_answer(1), paced_answer(2))
    agent = agent_on(model_server)
    await asyncio.wait_for(agent.run("a", None), TIMEOUT)
    imported = json.dumps({"turns": [{"input": "other", "model_response": "other answer"}],
                           "stack": ["agent"]})
    attempt = {"import": lambda: agent.import_session(imported),
               "clear": agent.clear_session}[change]

    # From its call (waiting behind another run too) to its end, a run owns the session; so do
    # the callbacks it calls.
    from_callback = []

    async def on_intent(name, value, agent_name):
        try:
            attempt()
        except RuntimeError as error:
            from_callback.append(str(error))
        return None

    agent.on_intent(on_intent)
    running, queued = agent.run("b", None), agent.run("c", None)
    assert await asyncio.to_thread(model_server.state.wait_for_requests, 2, TIMEOUT)
    during = agent.export_session()
    with pytest.raises(RuntimeError) as refused:
        attempt()
    assert str(refused.value) == refusals[change]
    assert agent.export_session() == during
    model_server.release(1)
    assert turns(json.loads(await asyncio.wait_for(running, TIMEOUT)))[-1] == ("b", answer_text(1))
    with pytest.raises(RuntimeError) as refused:
        attempt()
    assert str(refused.value) == refusals[change]
    last = json.loads(await asyncio.wait_for(queued, TIMEOUT))
    assert turns(last) == [("a", answer_text(0)), ("b", answer_text(1)), ("c", answer_text(2))]
    assert from_callback == [refusals[change]] * 2

    # Once no run is in flight, the change is made.
    attempt()
    expected = {"import": [("other", "other answer")], "clear": []}[change]
    assert turns(json.loads(agent.export_session())) == expected


NATIVE_TOOL_IR = json.dumps(dict(json.loads(TOOL_IR), modelConfig=[{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"}, "toolProtocol": "native",
    "prompt": {"type": "literal", "value": "You are terse."}}}]))

HOLD_CALL = {
    "block": {"chat": {"text": ['[tool_call: hold]\nkey: "k"\n[/tool_call]'], "finish_reason": "stop"}},
    "native": {"chat": {"tool_calls": [{"index": 0, "id": "c1", "name": "tool_hold",
                                        "arguments": '{"key": "k"}'}], "finish_reason": "tool_calls"}},
}
MODE_IR = {"block": TOOL_IR, "native": NATIVE_TOOL_IR}


def tool_agent(server, mode, tool):
    agent = TolvaneNative(MODE_IR[mode])
    agent.set_openai_driver("sk-test", server.openai_base_url)
    agent.register_tool("hold", tool)
    return agent


def messages(request):
    return json.loads(request["body"])["messages"]


async def assert_the_next_run_starts_from(server, agent, mode, exported):
    """The next run's first request is the one a fresh object given `exported` sends."""
    first_new = len(server.requests)
    server.script(default=paced_answer(8))
    await asyncio.wait_for(agent.run("next", None), TIMEOUT)
    fresh = tool_agent(server, mode, lambda arguments: json.dumps("unused"))
    fresh.import_session(exported)
    await asyncio.wait_for(fresh.run("next", None), TIMEOUT)
    sent = [messages(r) for r in server.requests[first_new:]
            if messages(r)[-1] == {"role": "user", "content": "next"}]
    assert len(sent) == 2 and sent[0] == sent[1]


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["block", "native"])
async def test_a_run_cancelled_during_its_tool_changes_nothing_more(model_server, mode):
    # Its session is final and free the moment the cancel is through, and the tool's late
    # result goes nowhere: no result turn, no request.
    model_server.script(HOLD_CALL[mode])
    tool = BlockingTool()
    agent = tool_agent(model_server, mode, tool)
    try:
        first = agent.run("a", None)
        assert await asyncio.to_thread(tool.entered.wait, TIMEOUT)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        exported = agent.export_session()
        agent.import_session(exported)
    finally:
        tool.release.set()
    assert await asyncio.to_thread(tool.returned.wait, TIMEOUT)
    await assert_the_next_run_starts_from(model_server, agent, mode, exported)
    assert json.loads(exported)["turns"][0]["input"] == "a"
    assert [messages(r)[-1]["content"] for r in model_server.requests] == ["a", "next", "next"]


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["block", "native"])
async def test_a_run_cancelled_as_its_tool_returns_changes_nothing_more(model_server, mode):
    # The tool returns in the same turn of the event loop as the cancellation: whichever of the
    # two the run saw first, the session exported right after the cancel is free to replace and
    # is exactly what the next run starts from.
    loop = asyncio.get_running_loop()
    for attempt in range(15):
        model_server.script(HOLD_CALL[mode])
        pending = []

        def cancel_and_return(arguments):
            loop.call_soon_threadsafe(pending[0].cancel)
            return json.dumps("done")

        agent = tool_agent(model_server, mode, cancel_and_return)
        pending.append(agent.run("a", None))
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(pending[0], TIMEOUT)
        exported = agent.export_session()
        agent.import_session(exported)
        await assert_the_next_run_starts_from(model_server, agent, mode, exported)
        model_server.state.reset()


@pytest.mark.asyncio
async def test_a_run_cancelled_while_its_callback_waits_for_the_loop_does_not_hang_it(model_server):
    # A plain-function callback runs on a worker thread and may wait for the event loop, the
    # very loop that cancels: the cancel must not wait for it. Its answer is dropped and the
    # run calls nobody more.
    model_server.script(HOLD_CALL["block"])
    loop = asyncio.get_running_loop()
    entered, go_on = threading.Event(), asyncio.Event()
    names = []

    async def wait_for_the_test():
        await go_on.wait()
        return json.dumps({"skip": True})

    def on_intent(name, value, agent_name):
        names.append(name)
        entered.set()
        return asyncio.run_coroutine_threadsafe(wait_for_the_test(), loop).result(TIMEOUT)

    agent = tool_agent(model_server, "block", lambda arguments: pytest.fail("the tool ran"))
    agent.on_intent(on_intent)
    first = agent.run("a", None)
    assert await asyncio.to_thread(entered.wait, TIMEOUT)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    exported = agent.export_session()
    go_on.set()
    await assert_the_next_run_starts_from(model_server, agent, "block", exported)
    assert names == ["tool_call", "response_text"]  # the cancelled run, then the next one


def test_session_changes_from_threads_wait_for_each_other_and_are_never_refused():
    # Only a run in flight refuses them; two changes at once take turns.
    agent = TolvaneNative(IR)
    document = json.dumps({"turns": [{"input": "q", "model_response": "a"}], "stack": ["agent"]})
    refused = []

    def change(worker):
        for i in range(2000):
            try:
                if (worker + i) % 2:
                    agent.import_session(document)
                else:
                    agent.clear_session()
            except RuntimeError as error:
                refused.append(str(error))

    workers = [threading.Thread(target=change, args=(w,)) for w in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(TIMEOUT)
    assert refused == []
    assert turns(json.loads(agent.export_session())) in ([], [("q", "a")])
