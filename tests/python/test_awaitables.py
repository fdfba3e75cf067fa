import asyncio
import contextvars
import gc
import inspect
import json
import threading
import time
import types
import warnings

import pytest
from _tolvane_sdk import TolvaneNative

import task_factories
from loop_reports import Reports
from agents import HELPERS_IR, MINIMAL_IR, RUNNABLE_TOOLS_IR, TOOLS_IR, embedding_ir

TIMEOUT = 20


def with_driver(server, ir=None):
    agent = TolvaneNative(ir or embedding_ir())
    agent.set_openai_driver("key", server.openai_base_url)
    return agent


def held_embeddings(vectors):
    """An embeddings answer that waits until the test releases it."""
    body = {"object": "list", "data": [{"object": "embedding", "index": i, "embedding": v}
                                       for i, v in enumerate(vectors)]}
    return {"path": "/v1/embeddings", "headers": [["Content-Type", "application/json"]],
            "steps": [{"hold": True}, {"write": json.dumps(body)}]}


async def wait_for_request(server, count=1):
    assert await asyncio.to_thread(server.state.wait_for_requests, count, TIMEOUT)
    return len(server.requests) - 1


AWAITABLE_CALLS = [
    ("run", (None, None)),
    ("process_intents", ()),
    ("embed", ("text",)),
    ("embed_batch", (["a", "b"],)),
]


@pytest.mark.parametrize(("method", "args"), AWAITABLE_CALLS, ids=[row[0] for row in AWAITABLE_CALLS])
def test_without_a_running_loop_nothing_starts(model_server, method, args):
    agent = with_driver(model_server)
    with pytest.raises(RuntimeError) as caught:
        getattr(agent, method)(*args)
    assert str(caught.value) == "no running event loop"
    assert not model_server.state.wait_for_requests(1, 0.2)


@pytest.mark.asyncio
async def test_embed_widens_single_precision_values(model_server):
    model_server.script({"embeddings": [[0.1, -2.5, 1e-3]]}, {"embeddings": [[0.5], [0.25, 0.1]]})
    agent = with_driver(model_server)
    vector = await asyncio.wait_for(agent.embed("hello"), TIMEOUT)
    assert vector == [0.10000000149011612, -2.5, 0.0010000000474974513]
    assert all(type(x) is float for x in vector)
    vectors = await asyncio.wait_for(agent.embed_batch(("one", "two")), TIMEOUT)
    assert vectors == [[0.5], [0.25, 0.10000000149011612]]
    first, second = (json.loads(request["body"]) for request in model_server.requests)
    assert (first["model"], first["input"]) == ("text-embed", "hello")
    assert second["input"] == ["one", "two"]


# How the driver setters route an embedding: the provider id of the embedding model finds the
# driver registered under it, the later registration winning.
DRIVER_ROUTES = [
    ("openai", {"type": "openai", "modelName": "e"},
     lambda agent, url: agent.set_openai_driver("k", url)),
    ("openai replaced", {"type": "openai", "modelName": "e"},
     lambda agent, url: (agent.set_openai_driver("old", "http://127.0.0.1:9/v1"), agent.set_openai_driver("k", url))),
    ("custom id", {"type": "custom", "modelName": "e", "url": "", "id": "local"},
     lambda agent, url: agent.set_custom_driver("local", "k", url)),
    ("custom under gemini", {"type": "gemini", "modelName": "e"},
     lambda agent, url: (agent.set_gemini_driver("g"), agent.set_custom_driver("gemini", "k", url))),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("embedding", "register"), [row[1:] for row in DRIVER_ROUTES],
                         ids=[row[0] for row in DRIVER_ROUTES])
async def test_driver_setters_route_embeddings(model_server, embedding, register):
    agent = TolvaneNative(embedding_ir(embedding))
    register(agent, model_server.openai_base_url)
    assert await asyncio.wait_for(agent.embed("abcd"), TIMEOUT) == [4.0, 0.0, 0.5]
    (request,) = model_server.requests
    assert request["path"] == "/v1/embeddings"
    assert ["Authorization", "Bearer k"] in request["headers"]


EMBED_FAILURES = [
    ("no embedding model", embedding_ir(None), True, "Missing configuration: No embedding model configured"),
    ("no model config", MINIMAL_IR, True, "Missing configuration: No model config"),
    ("no driver for the provider", embedding_ir({"type": "groq", "modelName": "e"}), True,
     "No driver configured for engine"),
    ("model reference", embedding_ir({"type": "modelRef", "name": "e"}), True,
     "Missing configuration: modelName is required for embedding"),
    ("provider failure", embedding_ir(), False, "Driver error: "),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("ir", "refused_before_sending", "message"),
                         [row[1:] for row in EMBED_FAILURES], ids=[row[0] for row in EMBED_FAILURES])
async def test_embed_failures_are_runtime_errors(model_server, ir, refused_before_sending, message):
    model_server.script({"path": "/v1/embeddings", "status": 500, "body": {"error": {"message": "down"}}},
                        {"path": "/v1/embeddings", "status": 500, "body": {"error": {"message": "down"}}})
    agent = with_driver(model_server, ir)
    for call in (lambda: agent.embed("x"), lambda: agent.embed_batch(["x"])):
        with pytest.raises(RuntimeError) as caught:
            await asyncio.wait_for(call(), TIMEOUT)
        assert str(caught.value).startswith(message), str(caught.value)
        if refused_before_sending:
            assert str(caught.value) == message
    assert (model_server.requests == []) == refused_before_sending


@pytest.mark.asyncio
async def test_run_takes_none_or_keywords():
    agent = TolvaneNative(MINIMAL_IR)
    for pending in (agent.run(None, None), agent.run(input="hi", initial_stack_json='["agent"]'),
                    agent.run("x", "not a stack")):
        with pytest.raises(RuntimeError):
            await asyncio.wait_for(pending, TIMEOUT)


@pytest.mark.asyncio
async def test_dropping_the_object_while_pending_still_completes(model_server):
    model_server.script(held_embeddings([[1.0, 2.0]]))
    agent = with_driver(model_server)
    pending = agent.embed("text")
    index = await wait_for_request(model_server)
    del agent
    gc.collect()
    model_server.release(index)
    assert await asyncio.wait_for(pending, TIMEOUT) == [1.0, 2.0]


@pytest.mark.asyncio
async def test_an_awaitable_never_awaited_still_does_its_work(model_server):
    agent = with_driver(model_server)
    agent.embed("unawaited")
    await wait_for_request(model_server)
    assert json.loads(model_server.requests[0]["body"])["input"] == "unawaited"


@pytest.mark.asyncio
async def test_cancelling_the_awaitable_abandons_the_request(model_server):
    model_server.script(held_embeddings([[1.0]]))
    agent = with_driver(model_server)
    pending = agent.embed("text")
    index = await wait_for_request(model_server)
    pending.cancel()
    assert await asyncio.to_thread(model_server.wait_for_event, index, "client_closed", TIMEOUT)
    with pytest.raises(asyncio.CancelledError):
        await pending
    # The engine is still usable afterwards.
    assert await asyncio.wait_for(agent.embed("abc"), TIMEOUT) == [3.0, 0.0, 0.5]


# ---- the awaited callbacks, as a run or an intent batch calls them ----

caller_var = contextvars.ContextVar("caller_var", default="unset")


def answering(text):
    return {"chat": {"text": [text], "finish_reason": "stop"}}


@pytest.mark.asyncio
@pytest.mark.parametrize("debug", [False, True], ids=["", "debug mode"])
async def test_middleware_runs_on_the_callers_loop_in_a_copy_of_its_context(model_server, debug):
    # A loop in debug mode checks every callback handed to it, and refuses coroutines.
    asyncio.get_running_loop().set_debug(debug)
    model_server.script(answering("ok"))
    agent = with_driver(model_server)
    loop_thread = threading.get_ident()
    seen = []

    async def middleware(payload):
        event = json.loads(payload)
        seen.append((event["type"], threading.get_ident(), caller_var.get()))
        caller_var.set("set by the hook")  # stays in this call's copy
        if event["type"] == "llm_start":
            return json.dumps({"prompt": "answer to " + event["prompt"]})
        return None

    agent.on_middleware_event(middleware)
    caller_var.set("set before the call")
    pending = agent.run("hi", None)
    caller_var.set("set after the call")
    session = json.loads(await asyncio.wait_for(pending, TIMEOUT))
    assert seen == [(kind, loop_thread, "set before the call")
                    for kind in ("run_start", "llm_start", "intent", "llm_end", "run_complete")]
    assert caller_var.get() == "set after the call"
    # The llm_start answer came back to the run: the request carries the rewritten prompt.
    (request,) = model_server.requests
    assert json.loads(request["body"])["messages"][1] == {"role": "user", "content": "answer to hi"}
    assert session["turns"][0]["input"] == "answer to hi"


async def returns(value):
    return value


async def raises():
    raise ValueError("ignored")


class Later:
    """An awaitable that is no coroutine: it gives `value` after a turn of the loop."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.value


@types.coroutine
def generator_returning(value):
    yield
    return value


def search_tool(ran):
    return lambda arguments: (ran.append(json.loads(arguments)), '"from the tool"')[1]


# The handler's answer to a tool call, as the batch acts on it: "skip" (the tool does not run
# and is told skipped), "replace X" (the tool does not run, X is its result), None (the tool
# runs).
INTENT_ANSWERS = [
    ("skip wins over result", lambda *a: returns('{"skip": true, "result": 1}'), "skip"),
    ("result null replaces", lambda *a: returns('{"result": null}'), "replace null"),
    ("skip false is absent", lambda *a: returns('{"skip": false, "result": [1]}'), "replace [1]"),
    ("array", lambda *a: returns("[1]"), None),
    ("empty object", lambda *a: returns("{}"), None),
    ("None", lambda *a: returns(None), None),
    ("plain function skips", lambda *a: '{"skip": true}', "skip"),
    ("plain function replaces", lambda *a: '{"result": 2}', "replace 2"),
    ("plain function None", lambda *a: None, None),
    ("not JSON", lambda *a: returns("skip"), None),
    ("not a str", lambda *a: returns({"skip": True}), None),
    ("awaitable object", lambda *a: Later('{"skip": true}'), "skip"),
    ("generator-based coroutine", lambda *a: generator_returning('{"result": 3}'), "replace 3"),
    ("awaitable raises", lambda *a: raises(), None),
    ("call raises", lambda *a: 1 / 0, None),
    ("not callable", 7, None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("handler", "answer"), [row[1:] for row in INTENT_ANSWERS],
                         ids=[row[0] for row in INTENT_ANSWERS])
async def test_intent_handler_answers(handler, answer):
    agent = TolvaneNative(TOOLS_IR)
    ran = []
    agent.register_tool("search", search_tool(ran))
    agent.on_intent(handler)
    # The middleware answers nothing, so the handler is asked; it sees what the batch did.
    told = []

    async def middleware(payload):
        event = json.loads(payload)
        if event["type"] == "intent":
            told.append((event["name"], {k: v for k, v in event["value"].items() if k != "_raw"}))

    agent.on_middleware_event(middleware)
    agent.write_chunk("[tool_call: search]\nquery: x\n[/tool_call]")
    agent.end_stream()
    flags = json.loads(await asyncio.wait_for(agent.process_intents(), TIMEOUT))
    call = {"type": "search", "args": {"query": "x"}}
    record = {"name": "search", "args": {"query": "x"}}
    if answer == "skip":
        assert (ran, flags["actions"]) == ([], False)
        assert told == [("tool_call", call), ("tool_skipped", call)]
    elif answer is not None:
        assert (ran, flags["actions"]) == ([], True)
        replaced = json.loads(answer.removeprefix("replace "))
        assert told == [("tool_call", call), ("tool_result", dict(record, result=replaced, overridden=True))]
    else:
        assert (ran, flags["actions"]) == ([{"query": "x"}], True)
        assert told == [("tool_call", call), ("tool_result", dict(record, result="from the tool"))]


@pytest.mark.asyncio
async def test_intent_handler_receives_name_value_text_and_agent():
    agent = TolvaneNative(TOOLS_IR)
    agent.register_tool("search", lambda arguments: "null")
    received = []

    async def handler(*args):
        received.append(args)

    agent.on_intent(handler)
    agent.write_chunk("[tool_call: search]\nb: 1\na: [true]\n[/tool_call]")
    agent.end_stream()
    await asyncio.wait_for(agent.process_intents(), TIMEOUT)
    assert received == [("tool_call", '{"type":"search","args":{"b":1,"a":[true]}}', "agent"),
                        ("tool_result", '{"name":"search","args":{"b":1,"a":[true]},"result":null}', "agent")]


@pytest.mark.asyncio
async def test_sub_engine_callbacks(model_server):
    model_server.script(answering("[helper_call: writer]\ntopic: x\n[/helper]"),
                        answering("[response_text]Written.[/response_text]"),
                        answering("[response_text]Done.[/response_text]"))
    agent = TolvaneNative(HELPERS_IR)
    agent.set_openai_driver("key", model_server.openai_base_url)
    calls = []

    async def start(helper, session):
        calls.append(("start", helper, json.loads(session)))
        # The helper starts from the session answered here: a conversation it had before.
        kept = json.loads(session)
        kept["turns"] = [{"input": "an earlier request", "model_response": "an earlier answer"}]
        return json.dumps(kept)

    async def complete(helper, session):
        calls.append(("complete", helper, json.loads(session)))
        raise RuntimeError("ignored")

    agent.on_sub_engine_start(start)
    agent.on_sub_engine_complete(complete)
    session = json.loads(await asyncio.wait_for(agent.run("hi", None), TIMEOUT))
    assert session["turns"][-1]["model_response"] == "[response_text]Done.[/response_text]"
    assert [(kind, helper) for kind, helper, _ in calls] == [("start", "writer"), ("complete", "writer")]
    assert calls[0][2]["turns"] == []
    assert calls[1][2]["turns"][0]["input"] == "an earlier request"
    helper_messages = json.loads(model_server.requests[1]["body"])["messages"]
    assert [m["content"] for m in helper_messages[1:3]] == ["an earlier request", "an earlier answer"]



@pytest.mark.asyncio
async def test_a_plain_function_as_middleware_gives_its_answer(model_server):
    model_server.script(answering("ok"))
    agent = with_driver(model_server)
    agent.on_middleware_event(
        lambda payload: json.dumps({"prompt": "rewritten"}) if json.loads(payload)["type"] == "llm_start" else None)
    with Reports() as reports:
        await asyncio.wait_for(agent.run("hi", None), TIMEOUT)
    (request,) = model_server.requests
    assert json.loads(request["body"])["messages"][1] == {"role": "user", "content": "rewritten"}
    assert reports.contexts == []


# Each callback raises once, on its first call, as a plain function and (where it may be one) as
# an async def.
RAISING_CALLBACKS = [(register, plain) for register in [
    "on_intent", "on_middleware_event", "on_intent_partial", "on_sub_engine_start", "on_sub_engine_complete"]
    for plain in (True, False) if plain or register != "on_intent_partial"]


@pytest.mark.asyncio
@pytest.mark.parametrize(("register", "plain"), RAISING_CALLBACKS,
                         ids=[f"{register}-{'plain' if plain else 'async def'}" for register, plain in RAISING_CALLBACKS])
async def test_a_raising_callback_is_reported_once_by_name_and_the_run_goes_on(model_server, register, plain):
    model_server.script(answering("[helper_call: writer]\ntopic: x\n[/helper]"),
                        answering("[response_text]Written.[/response_text]"),
                        answering("[response_text]Done.[/response_text]"))
    agent = TolvaneNative(HELPERS_IR)
    agent.set_openai_driver("key", model_server.openai_base_url)
    failure = LookupError(f"{register} failed")
    calls = []

    def fail_first(*args):
        calls.append(args)
        if len(calls) == 1:
            raise failure
        return None

    async def fail_first_async(*args):
        return fail_first(*args)

    getattr(agent, register)(fail_first if plain else fail_first_async)
    with Reports() as reports:
        session = json.loads(await asyncio.wait_for(agent.run("hi", None), TIMEOUT))
    assert session["turns"][-1]["model_response"] == "[response_text]Done.[/response_text]"
    assert reports.about(failure) == [f"{register} callback raised"]
    assert len(reports.contexts) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("register", ["register_tool", "on_intent_partial"])
async def test_an_awaitable_where_a_plain_function_is_required_is_reported(model_server, register):
    model_server.script(answering("[tool_call: search]\nquery: x\n[/tool_call]"),
                        answering("[response_text]Done.[/response_text]"))
    agent = TolvaneNative(RUNNABLE_TOOLS_IR)
    agent.set_openai_driver("key", model_server.openai_base_url)
    made = []

    async def body(*args):
        return '"never run"'

    def returns_a_coroutine(*args):
        made.append(body(*args))
        return made[-1]

    if register == "register_tool":
        agent.register_tool("search", returns_a_coroutine)
        message = "tool 'search' returned an awaitable: it must be a plain function"
    else:
        agent.register_tool("search", lambda arguments: '"found"')
        agent.on_intent_partial(returns_a_coroutine)
        message = "on_intent_partial callback returned an awaitable: it must be a plain function"
    with Reports() as reports:
        session = json.loads(await asyncio.wait_for(agent.run("hi", None), TIMEOUT))
    assert session["turns"][-1]["model_response"] == "[response_text]Done.[/response_text]"
    assert made and len(reports.contexts) == len(made)
    for context in reports.contexts:
        assert context["message"] == message
        assert isinstance(context["exception"], TypeError) and str(context["exception"]) == message
    # Closed without running: no "coroutine ... was never awaited" when they go.
    assert all(inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED for coroutine in made)


@pytest.mark.asyncio
async def test_an_async_def_tool_is_reported(model_server):
    model_server.script(answering("[tool_call: search]\nquery: x\n[/tool_call]"),
                        answering("[response_text]Done.[/response_text]"))
    agent = TolvaneNative(RUNNABLE_TOOLS_IR)
    agent.set_openai_driver("key", model_server.openai_base_url)

    async def search(arguments):
        return '"never run"'

    agent.register_tool("search", search)
    with Reports() as reports:
        await asyncio.wait_for(agent.run("hi", None), TIMEOUT)
    assert [context["message"] for context in reports.contexts] == [
        "tool 'search' returned an awaitable: it must be a plain function"]
    # The model is told the tool failed.
    assert "TypeError" in model_server.requests[1]["body"]


# The moments between a run's handing its async def callback to the loop and the callback's first
# step, where a cancel can come while the loop is busy, with the task factories that have each:
# an eager factory runs the first step as it makes the task.
CANCEL_MOMENTS = [
    pytest.param(moment, *factory.values, id=f"{moment}-{factory.id}", marks=factory.marks)
    for moment, cannot_apply in [
        ("its handle is queued", None),
        ("its task is made", "an eager factory runs the first step inside create_task()")]
    for factory in task_factories.rows(eager_cannot_apply=cannot_apply)]


@pytest.mark.asyncio
@pytest.mark.parametrize("returns_coroutine", [False, True], ids=["async def", "plain, a coroutine"])
@pytest.mark.parametrize(("moment", "task_factory"), CANCEL_MOMENTS, indirect=["task_factory"])
async def test_a_callback_of_a_run_cancelled_before_its_first_step_never_starts(
        model_server, moment, returns_coroutine, task_factory):
    loop = asyncio.get_running_loop()
    started, made = [], []

    async def hook(payload):
        started.append(json.loads(payload)["type"])

    def returning(payload):
        made.append(hook(payload))
        return made[-1]

    agent = with_driver(model_server)
    agent.on_middleware_event(returning if returns_coroutine else hook)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        run = agent.run("hi", None)
        if moment == "its task is made":
            create_task = loop.create_task

            def cancelling(coroutine, **options):
                task = create_task(coroutine, **options)
                run.cancel()  # before the task's first step
                return task

            loop.create_task = cancelling
        else:
            # The loop is held here until the run hands the hook over, then cancels it.
            deadline = time.monotonic() + TIMEOUT
            while not any(getattr(handle._callback, "__name__", None) == "start"
                          for handle in loop._ready):
                assert time.monotonic() < deadline
                time.sleep(0.001)
            run.cancel()
        try:
            with pytest.raises(asyncio.CancelledError):
                await run
            for _ in range(3):
                await asyncio.sleep(0)
        finally:
            vars(loop).pop("create_task", None)
        gc.collect()
    assert started == []
    assert all(inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED for coroutine in made)
    assert not [w for w in warned if "never awaited" in str(w.message)]
    assert model_server.requests == []


# ---- many engines at once ----

@pytest.mark.asyncio
async def test_many_engines_at_once(model_server):
    engines = [with_driver(model_server) for _ in range(24)]
    for i, agent in enumerate(engines):
        agent.set_context(json.dumps({"engine": i}))

    # One engine is fed from a worker thread while the loop feeds it too; its partial handler
    # takes the interpreter lock under the engine's stream lock each time.
    streamed = engines[0]
    partials = []
    streamed.on_intent_partial(lambda kind, value, name: partials.append(kind))

    def stream_from_thread():
        streamed.write_chunk("[response_text]")
        for i in range(300):
            streamed.write_chunk(f"w{i} ")

    async def embed_all(agent, i):
        texts = [f"{i}-{j}" * (j + 1) for j in range(3)]
        single = await agent.embed(texts[0])
        batch = await agent.embed_batch(texts)
        return single, batch

    async def feed_from_loop():
        for i in range(300):
            streamed.write_chunk(f"l{i} ")
            await asyncio.sleep(0)

    results = await asyncio.wait_for(asyncio.gather(
        asyncio.to_thread(stream_from_thread),
        feed_from_loop(),
        *(embed_all(agent, i) for i, agent in enumerate(engines)),
    ), TIMEOUT * 3)
    for i, (single, batch) in enumerate(results[2:]):
        texts = [f"{i}-{j}" * (j + 1) for j in range(3)]
        assert single == [float(len(texts[0])), 0.0, 0.5]
        assert batch == [[float(len(text)), float(j), 0.5] for j, text in enumerate(texts)]
    assert streamed.end_stream() == "null"
    assert len(partials) > 300
