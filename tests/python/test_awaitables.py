import asyncio
import contextvars
import gc
import json
import threading

import pytest
from _tolvane_sdk import TolvaneNative

from agents import MINIMAL_IR, embedding_ir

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


# ---- the awaited callback adapters, through the `await_hook` test entry (see conftest) ----

caller_var = contextvars.ContextVar("caller_var", default="unset")


@pytest.mark.asyncio
async def test_middleware_runs_on_the_callers_loop_in_a_copy_of_its_context(await_hook):
    loop_thread = threading.get_ident()
    seen = {}

    async def middleware(payload):
        seen["thread"] = threading.get_ident()
        seen["value"] = caller_var.get()
        caller_var.set("set by the hook")  # stays in the hook's copy
        return "answer to " + payload

    caller_var.set("set before the call")
    pending = await_hook("middleware", middleware, '{"event":"run_start"}')
    caller_var.set("set after the call")
    assert await asyncio.wait_for(pending, TIMEOUT) == 'answer to {"event":"run_start"}'
    assert seen == {"thread": loop_thread, "value": "set before the call"}
    assert caller_var.get() == "set after the call"


async def returns(value):
    return value


async def raises():
    raise ValueError("ignored")


INTENT_ANSWERS = [
    ("skip wins over result", lambda *a: returns('{"skip": true, "result": 1}'), "skip"),
    ("result null replaces", lambda *a: returns('{"result": null}'), "replace null"),
    ("skip false is absent", lambda *a: returns('{"skip": false, "result": [1]}'), "replace [1]"),
    ("array", lambda *a: returns("[1]"), None),
    ("empty object", lambda *a: returns("{}"), None),
    ("None", lambda *a: returns(None), None),
    ("not JSON", lambda *a: returns("skip"), None),
    ("not a str", lambda *a: returns({"skip": True}), None),
    ("awaitable raises", lambda *a: raises(), None),
    ("call raises", lambda *a: 1 / 0, None),
    ("not callable", 7, None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("handler", "answer"), [row[1:] for row in INTENT_ANSWERS],
                         ids=[row[0] for row in INTENT_ANSWERS])
async def test_intent_handler_answers(await_hook, handler, answer):
    pending = await_hook("intent", handler, "tool_call", '{"type":"search","args":{}}', "agent")
    assert await asyncio.wait_for(pending, TIMEOUT) == answer


@pytest.mark.asyncio
async def test_intent_handler_receives_name_value_text_and_agent(await_hook):
    received = []

    async def handler(*args):
        received.append(args)

    await asyncio.wait_for(await_hook("intent", handler, "tool_call", '{"b": 1, "a": [true]}', "agent"), TIMEOUT)
    assert received == [("tool_call", '{"b":1,"a":[true]}', "agent")]


@pytest.mark.asyncio
async def test_sub_engine_callbacks(await_hook):
    calls = []

    async def start(helper, session):
        calls.append(("start", helper, session))
        return '{"turns": [], "stack": []}'

    async def complete(helper, session):
        calls.append(("complete", helper, session))
        raise RuntimeError("ignored")

    assert await asyncio.wait_for(await_hook("sub_engine_start", start, "writer", "{}"), TIMEOUT) == \
        '{"turns": [], "stack": []}'
    assert await asyncio.wait_for(await_hook("sub_engine_complete", complete, "writer", "{}"), TIMEOUT) == "finished"
    assert calls == [("start", "writer", "{}"), ("complete", "writer", "{}")]


@pytest.mark.asyncio
async def test_a_plain_function_as_middleware_loses_its_answer(await_hook):
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    try:
        assert await asyncio.wait_for(await_hook("middleware", lambda payload: "{}", "{}"), TIMEOUT) is None
    finally:
        loop.set_exception_handler(None)
    assert isinstance(reported[0]["exception"], TypeError)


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
