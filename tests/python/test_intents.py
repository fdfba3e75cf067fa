"""Intent execution as Python sees it: tools, workflows and helpers run from a turn's intents."""

import asyncio
import json
import threading

import pytest
from _tolvane_sdk import TolvaneNative

from agents import TOOLS_IR

TIMEOUT = 20

FLAGS_NONE = '{"terminal":false,"actions":false,"hard_stop":false}'


def recording_handler(seen, answers=None):
    """An on_intent handler that records (name, value, agent) and answers from `answers` by name."""
    async def handler(name, value, agent_name):
        seen.append((name, json.loads(value), agent_name))
        answer = (answers or {}).get(name)
        return json.dumps(answer) if answer is not None else None
    return handler


@pytest.mark.asyncio
async def test_process_intents_with_nothing_queued():
    agent = TolvaneNative(TOOLS_IR)
    assert await asyncio.wait_for(agent.process_intents(), TIMEOUT) == FLAGS_NONE


@pytest.mark.asyncio
async def test_process_intents_runs_what_write_chunk_and_end_stream_queued():
    agent = TolvaneNative(TOOLS_IR)
    calls = []

    def search(args):
        calls.append((json.loads(args), threading.current_thread() is threading.main_thread()))
        return json.dumps(["r1"])

    def ping(args):
        raise ValueError("boom")

    agent.register_tool("search", search)
    agent.register_tool("ping", ping)
    seen = []
    agent.on_intent(recording_handler(seen))
    agent.write_chunk("[tool_call: search]\nquery: x\n[/tool_call]\n[tool_call: ping]\n")
    agent.write_chunk("[/tool_call]")
    assert agent.end_stream() == "null"

    flags = await asyncio.wait_for(agent.process_intents(), TIMEOUT)
    assert flags == '{"terminal":false,"actions":true,"hard_stop":false}'
    # The tool ran off the event loop's thread, with its arguments as JSON text.
    assert calls == [({"query": "x"}, False)]
    assert seen == [
        ("tool_call", {"type": "search", "args": {"query": "x"}}, "agent"),
        ("tool_call", {"type": "ping", "args": {}}, "agent"),
        ("tool_error", {"tool": "ping", "message": "ValueError: boom"}, "agent"),
        ("tool_result", {"name": "search", "args": {"query": "x"}, "result": ["r1"]}, "agent"),
        ("tool_result", {"name": "ping", "args": {}, "result": {"error": "ValueError: boom"}}, "agent"),
    ]
    # The batch took the whole queue.
    assert await asyncio.wait_for(agent.process_intents(), TIMEOUT) == FLAGS_NONE


@pytest.mark.asyncio
async def test_process_intents_skips_and_replaces_by_the_handlers_answer():
    agent = TolvaneNative(TOOLS_IR)
    agent.register_tool("search", lambda args: pytest.fail("a skipped or replaced tool ran"))
    seen = []
    answers = iter([{"skip": True}, {"result": {"cached": 1}}])

    async def handler(name, value, agent_name):
        seen.append((name, json.loads(value)))
        return json.dumps(next(answers)) if name == "tool_call" else None

    agent.on_intent(handler)
    agent.write_chunk("[tool_call: search]\nquery: a\n[/tool_call][tool_call: search]\nquery: b\n[/tool_call]")
    agent.end_stream()
    flags = await asyncio.wait_for(agent.process_intents(), TIMEOUT)
    assert flags == '{"terminal":false,"actions":true,"hard_stop":false}'
    assert seen == [
        ("tool_call", {"type": "search", "args": {"query": "a"}}),
        ("tool_skipped", {"type": "search", "args": {"query": "a"}}),
        ("tool_call", {"type": "search", "args": {"query": "b"}}),
        ("tool_result", {"name": "search", "args": {"query": "b"}, "result": {"cached": 1}, "overridden": True}),
    ]


@pytest.mark.asyncio
async def test_a_response_alone_is_terminal():
    agent = TolvaneNative(TOOLS_IR)
    agent.write_chunk("[response_text]Hello[/response_text]")
    agent.end_stream()
    flags = await asyncio.wait_for(agent.process_intents(), TIMEOUT)
    assert flags == '{"terminal":true,"actions":false,"hard_stop":false}'


# ---- whole runs against the loopback model server ----

def param(kind="string"):
    return {"type": kind, "optional": False}


TOOLS = [
    {"name": "lookup", "params": {"order_id": param()}, "returns": "string"},
    {"name": "notify", "params": {"text": param()}, "returns": "string"},
    {"name": "boom", "params": {}, "returns": "string"},
    {"name": "ghost", "params": {}, "returns": "string"},
]

WORKFLOWS = [
    {"flowName": "pipeline", "flowParams": {"order_id": param()}, "returns": "string",
     "body": [["functionCall", "lookup", [["varRef", "order_id"]]],
              ["functionCall", "notify", [["literal", "looked up"]]],
              ["helperCall", "writer", [["literal", "summary"]]]]},
    {"flowName": "broken", "returns": "string", "body": [["functionCall", "nope", []]]},
    {"flowName": "handover", "returns": "string",
     "body": [["transfer", ["literal", "writer"], "handoff"], ["functionCall", "notify", [["literal", "never"]]]]},
]


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                               "prompt": {"type": "literal", "value": prompt}}}]


def intents_ir(handoff=None, protocol=None):
    ir = {"name": "agent", "modelConfig": model_config("You are the root."), "tools": TOOLS,
          "workflows": WORKFLOWS,
          "helpers": [{"name": "writer", "modelConfig": model_config("You write."),
                       "customIntents": [{"name": "ask_user", "fields": {"question": param()}}]}]}
    if handoff is not None:
        ir["helperHandoff"] = {"writer": handoff}
    if protocol is not None:
        ir["modelConfig"][0]["defaultConfig"]["toolProtocol"] = protocol
    return json.dumps(ir)


def answer(*text):
    return {"chat": {"text": list(text), "finish_reason": "stop"}}


def tool_call(name, body=""):
    return f"[tool_call: {name}]\n{body}[/tool_call]"


def user_messages(server, index):
    body = json.loads(server.requests[index]["body"])
    return [m["content"] for m in body["messages"] if m["role"] == "user"]


def system_prompt(server, index):
    return json.loads(server.requests[index]["body"])["messages"][0]["content"]


def agent_on(server, ir=None, **tools):
    agent = TolvaneNative(ir or intents_ir())
    agent.set_openai_driver("sk-test", server.openai_base_url)
    for name, tool in tools.items():
        agent.register_tool(name, tool)
    return agent


class Hook:
    """A middleware recording every payload."""

    def __init__(self, agent):
        self.payloads = []
        agent.on_middleware_event(self)

    async def __call__(self, payload):
        self.payloads.append(json.loads(payload))
        return None


async def run(agent, text="hi", stack=None):
    return json.loads(await asyncio.wait_for(agent.run(text, stack), TIMEOUT))


AWKWARD = {"n": "42", "t": "true", "z": "null", "lead": "  x", "multi": "a\nb", "none": None,
           "empty": {}, "list": [], "nested": [[1, "2"]], "word": "naïve ✓"}

AWKWARD_YAML = """[result]
name: lookup
args:
  order_id: A1
result:
  n: '42'
  t: 'true'
  z: 'null'
  lead: '  x'
  multi: |-
    a
    b
  none: null
  empty: {}
  list: []
  nested:
  - - 1
    - '2'
  word: naïve ✓
[/result]"""


@pytest.mark.asyncio
async def test_text_fed_by_hand_is_one_answer_until_the_next_run(model_server):
    # Batch after batch (write_chunk, end_stream, process_intents) the text goes on as one answer:
    # each batch carries out only what is new in it, a call written again is not carried out
    # again, and a text left open goes on in its segment. A run starts a new answer; clearing the
    # session does not.
    model_server.script(answer("[response_text]Done.[/response_text]"))
    looked_up = []
    agent = agent_on(model_server, lookup=lambda args: (looked_up.append(json.loads(args)), '"ok"')[1])
    seen, texts = [], []
    agent.on_intent(recording_handler(seen))

    def on_partial(kind, value, agent_name):
        if kind == "response_text":
            event = json.loads(value)
            texts.append((event["segment"], event["text"], event["delta"]))

    agent.on_intent_partial(on_partial)

    async def batch(text):
        agent.write_chunk(text)
        assert agent.end_stream() == "null"
        return json.loads(await asyncio.wait_for(agent.process_intents(), TIMEOUT))

    call = tool_call("lookup", "order_id: A1\n") + "\n"
    rows = [
        (call, {"actions": True, "terminal": False}, {"tool_call"}),
        (call, {"actions": False, "terminal": False}, set()),
        ("[response_text]Hel", {"actions": False, "terminal": True}, {"response_text"}),
        ("lo[/response_text]\n", {"actions": False, "terminal": True}, {"response_text"}),
        ("[response_text]Hel[/response_text]\n", {"actions": False, "terminal": False}, set()),
    ]
    for text, flags, kinds in rows:
        del seen[:]
        outcome = await batch(text)
        assert {key: outcome[key] for key in flags} == flags, text
        assert {name for name, _, _ in seen} - {"tool_result"} == kinds, text
    assert looked_up == [{"order_id": "A1"}]
    assert texts == [(2, "Hel", "Hel"), (2, "Hello", "lo"), (3, "Hel", "Hel")]

    # Clearing the session starts no new answer: the call is still one carried out already.
    agent.clear_session()
    assert (await batch(call))["actions"] is False
    await run(agent)
    assert (await batch(call))["actions"] is True
    assert looked_up == [{"order_id": "A1"}] * 2


@pytest.mark.asyncio
async def test_a_tool_mid_conversation_answers_with_a_result_block(model_server):
    model_server.script(answer("Let me check. ", tool_call("lookup", "order_id: A1\n")),
                        answer("[response_text]It shipped.[/response_text]"))
    seen = []
    agent = agent_on(model_server, lookup=lambda args: (seen.append(json.loads(args)), json.dumps(AWKWARD))[1])
    session = await run(agent)
    assert seen == [{"order_id": "A1"}]
    assert user_messages(model_server, 1) == ["hi", AWKWARD_YAML]
    assert [t["input"] for t in session["turns"]] == ["hi", AWKWARD_YAML]
    assert session["turns"][-1]["model_response"] == "[response_text]It shipped.[/response_text]"


@pytest.mark.asyncio
async def test_a_string_left_open_shows_only_what_the_model_wrote(model_server):
    # A one-line body reads as an object literal between braces the model never wrote; a string
    # still open (streaming, or a quote the model forgot) ends with the body, without a "}".
    model_server.script(answer('[tool_call: lookup]\norder_id: "A1', ' B2"\n[/tool_call]'),
                        answer('[tool_call: lookup] order_id: "C3 [/tool_call]'),
                        answer("[response_text]Done.[/response_text]"))
    seen = []
    agent = agent_on(model_server, lookup=lambda args: (seen.append(json.loads(args)), "ok")[1])
    partials = []
    agent.on_intent_partial(lambda kind, value, name: partials.append((kind, json.loads(value))))
    await run(agent)
    assert seen == [{"order_id": "A1 B2"}, {"order_id": "C3"}]
    read = [value["args"]["order_id"] for kind, value in partials
            if kind == "tool_call" and isinstance(value["args"].get("order_id"), str)]
    assert "A1" in read and "C3" in read
    assert [text for text in read if "}" in text] == []


def boom(args):
    raise ValueError("boom")


@pytest.mark.asyncio
async def test_a_failing_and_an_unregistered_tool_are_shown_as_errors(model_server):
    model_server.script(answer(tool_call("boom"), tool_call("ghost")), answer("[response_text]Sorry.[/response_text]"))
    agent = agent_on(model_server, boom=boom)
    hook = Hook(agent)
    await run(agent)
    assert user_messages(model_server, 1)[-1] == (
        "[result]\nname: boom\nargs: {}\nresult:\n  error: 'ValueError: boom'\n[/result]\n\n"
        "[result]\nname: ghost\nargs: {}\nresult:\n  error: Tool 'ghost' is not registered\n[/result]")
    # The two calls run jointly: their reports may come in either order.
    errors = sorted((p["error"] for p in hook.payloads if p["type"] == "error"), key=lambda e: e["tool"])
    assert errors == [{"kind": "tool_error", "tool": "boom", "message": "ValueError: boom"},
                      {"kind": "tool_error", "tool": "ghost", "message": "Tool not found: ghost"}]
    notices = sorted((p["value"] for p in hook.payloads if p["type"] == "intent" and p["name"] == "tool_error"),
                     key=lambda v: v["tool"])
    assert notices == [{"tool": "boom", "message": "ValueError: boom"},
                       {"tool": "ghost", "message": "Tool not found: ghost"}]


@pytest.mark.asyncio
async def test_hooks_skip_or_replace_a_call_in_a_run(model_server):
    model_server.script(answer(tool_call("lookup", "order_id: A1\n"), tool_call("lookup", "order_id: B2\n")),
                        answer("[response_text]Ok.[/response_text]"))
    agent = agent_on(model_server, lookup=lambda args: pytest.fail("the tool ran"))
    answers = iter([{"skip": True}, {"result": "from cache"}])

    async def handler(name, value, agent_name):
        return json.dumps(next(answers)) if name == "tool_call" else None

    agent.on_intent(handler)
    await run(agent)
    assert user_messages(model_server, 1)[-1] == (
        "[result]\nname: lookup\nargs:\n  order_id: B2\nresult: from cache\n[/result]")


@pytest.mark.asyncio
async def test_a_skipped_call_alone_ends_the_run(model_server):
    model_server.script(answer(tool_call("lookup", "order_id: A1\n")))
    agent = agent_on(model_server, lookup=lambda args: pytest.fail("the tool ran"))

    async def handler(name, value, agent_name):
        return json.dumps({"skip": True}) if name == "tool_call" else None

    agent.on_intent(handler)
    session = await run(agent)
    assert len(model_server.requests) == 1
    assert len(session["turns"]) == 1


@pytest.mark.asyncio
async def test_three_joined_calls_with_the_second_failing_fail_the_run(model_server):
    model_server.script(answer(tool_call("lookup", "order_id: A1\n"), "[workflow_call: broken]\n[/workflow_call]",
                               tool_call("notify", "text: t\n")))
    ran = []
    agent = agent_on(model_server, lookup=lambda args: (ran.append("lookup"), '"ok"')[1],
                     notify=lambda args: (ran.append("notify"), '"ok"')[1])
    seen = []
    agent.on_intent(recording_handler(seen))
    with pytest.raises(RuntimeError) as caught:
        await run(agent)
    assert str(caught.value) == "Unknown function or tool: nope"
    assert ran == ["lookup", "notify"]
    assert [name for name, _, _ in seen if name.endswith("_result")] == ["tool_result"]
    assert len(model_server.requests) == 1


@pytest.mark.asyncio
async def test_a_workflow_calls_two_tools_and_a_helper(model_server):
    model_server.script(answer("[workflow_call: pipeline]\norder_id: A1\n[/workflow_call]"),
                        answer("[response_text]A summary.[/response_text]"),
                        answer("[response_text]All done.[/response_text]"))
    calls = []
    agent = agent_on(model_server, lookup=lambda args: (calls.append(("lookup", json.loads(args))), '"shipped"')[1],
                     notify=lambda args: (calls.append(("notify", json.loads(args))), '"sent"')[1])
    hook = Hook(agent)
    session = await run(agent)
    assert calls == [("lookup", {"order_id": "A1"}), ("notify", {"text": "looked up"})]
    assert len(model_server.requests) == 3
    assert system_prompt(model_server, 1).startswith("You write.")
    assert user_messages(model_server, 2)[-1] == (
        "[result]\nname: workflow:pipeline\nargs:\n  order_id: A1\nresult:\n"
        "  result: '[response_text]A summary.[/response_text]'\n[/result]")
    assert [p["type"] for p in hook.payloads if p["type"].startswith("sub_engine")] == ["sub_engine_complete"]
    assert session["stack"] == ["agent"]


NOTE = (" has responded to the user directly. No further action needed.\n"
        + " " * 28 + "unless you have distinct task that is differ from what we have completed entirely.\n"
        + " " * 28 + "you can end by providing a useful comment to the user\n" + " " * 28)


def test_the_note_is_284_bytes():
    assert len(NOTE.encode()) == 284


@pytest.mark.asyncio
@pytest.mark.parametrize(("mode", "requests", "stack"), [
    ("user", 2, ["agent"]),
    ("thenContinue", 3, ["agent"]),
    (None, 3, ["agent"]),
])
async def test_a_helper_that_answers_by_hand_off_mode(model_server, mode, requests, stack):
    model_server.script(answer("[helper_call: writer]\ntopic: x\n[/helper]"),
                        answer("[response_text]Hi from writer.[/response_text]"),
                        answer("[response_text]Back at the root.[/response_text]"))
    agent = agent_on(model_server, intents_ir(handoff=mode))
    seen = []
    agent.on_intent(recording_handler(seen))
    started = []

    async def on_start(helper, session_text):
        started.append((helper, json.loads(session_text)["stack"]))
        return None

    agent.on_sub_engine_start(on_start)
    session = await run(agent)
    assert len(model_server.requests) == requests
    assert session["stack"] == stack
    assert started == [("writer", [])]
    helper_result = [value["result"] for name, value, _ in seen if name == "helper_result"]
    if mode == "user":
        assert helper_result == [{"__handoff_stop": True}]
    elif mode == "thenContinue":
        assert helper_result == [{"status": "complete", "note": "writer" + NOTE}]
    else:
        assert helper_result == [{"result": "[response_text]Hi from writer.[/response_text]"}]
    # Only a helper with a hand-off mode lends it the parent's on_intent handler.
    helper_intents = [name for name, _, agent_name in seen if agent_name == "writer"]
    assert helper_intents == ([] if mode is None else ["response_text"])


@pytest.mark.asyncio
async def test_an_unknown_helper_fails_its_run_and_leaves_the_stack_as_it_was(model_server):
    model_server.script(answer("[helper_call: ghost]\ntopic: x\n[/helper]"),
                        answer("[response_text]Hello again.[/response_text]"))
    ir = json.loads(intents_ir())
    ir["name"] = "ada"
    agent = agent_on(model_server, json.dumps(ir))
    with pytest.raises(RuntimeError) as caught:
        await run(agent)
    assert str(caught.value) == "Unknown helper: ghost"
    assert json.loads(agent.export_session())["stack"] == ["ada"]

    # The next run is an ordinary model pass, not a resume of the missing helper.
    session = await run(agent, "again")
    assert len(model_server.requests) == 2
    assert user_messages(model_server, 1)[-1] == "again"
    assert session["stack"] == ["ada"]
    assert session["turns"][-1]["model_response"] == "[response_text]Hello again.[/response_text]"


@pytest.mark.asyncio
async def test_a_helper_left_active_is_resumed_by_the_next_run(model_server):
    model_server.script(answer("[helper_call: writer]\ntopic: x\n[/helper]"),
                        answer("[custom: ask_user]\nquestion: Which one?\n[/custom]"),
                        answer("[response_text]Done with the blue one.[/response_text]"))
    agent = agent_on(model_server, intents_ir(handoff="user"))
    kept = {}

    async def on_start(helper, session_text):
        return kept.get(helper)

    async def on_complete(helper, session_text):
        kept[helper] = session_text

    agent.on_sub_engine_start(on_start)
    agent.on_sub_engine_complete(on_complete)
    first = await run(agent)
    assert len(model_server.requests) == 2
    assert first["stack"] == ["agent", "writer"]

    second = await run(agent, "the blue one", json.dumps(first["stack"]))
    # No model call for the root: the helper took the input, with its kept conversation.
    assert len(model_server.requests) == 3
    assert system_prompt(model_server, 2).startswith("You write.")
    assert user_messages(model_server, 2)[-1] == "the blue one"
    assert len(user_messages(model_server, 2)) == 2
    assert second["stack"] == ["agent"]


@pytest.mark.asyncio
async def test_two_native_calls_of_one_tool_get_their_own_ids(model_server):
    model_server.script(
        {"chat": {"tool_calls": [
            {"index": 0, "id": "c1", "name": "tool_lookup", "arguments": '{"order_id": "A1"}'},
            {"index": 1, "id": "c2", "name": "tool_lookup", "arguments": '{"order_id": "B2"}'}],
            "finish_reason": "tool_calls"}},
        answer("Both shipped."))
    agent = agent_on(model_server, intents_ir(protocol="native"),
                     lookup=lambda args: json.dumps("status of " + json.loads(args)["order_id"]))
    session = await run(agent)
    body = json.loads(model_server.requests[1]["body"])
    tool_messages = [(m["tool_call_id"], json.loads(m["content"])) for m in body["messages"] if m["role"] == "tool"]
    assert tool_messages == [("c1", "status of A1"), ("c2", "status of B2")]
    assert session["turns"][-1]["model_response"] == "Both shipped."


def native_lookups(*calls):
    """One native turn calling lookup once per (id, order id), in that order."""
    return {"chat": {"tool_calls": [
        {"index": i, "id": call_id, "name": "tool_lookup", "arguments": json.dumps({"order_id": order})}
        for i, (call_id, order) in enumerate(calls)], "finish_reason": "tool_calls"}}


def skip_first_lookup_by_on_intent(agent):
    answers = iter([{"skip": True}])

    async def handler(name, value, agent_name):
        return json.dumps(next(answers, None)) if name == "tool_call" else None
    agent.on_intent(handler)


def skip_first_lookup_by_middleware(agent):
    answers = iter([{"skip": True}])

    async def middleware(payload):
        event = json.loads(payload)
        if event["type"] == "intent" and event["name"] == "tool_call":
            answer = next(answers, None)
            return None if answer is None else json.dumps(answer)
        return None
    agent.on_middleware_event(middleware)


def tool_messages(server, index):
    body = json.loads(server.requests[index]["body"])
    return [(m.get("tool_call_id"), json.loads(m["content"])) for m in body["messages"] if m["role"] == "tool"]


def gemini_native_agent(server, **tools):
    url = server.url + "/v1beta/models/g:streamGenerateContent?alt=sse"
    ir = json.loads(intents_ir(protocol="native"))
    ir["modelConfig"][0]["defaultConfig"]["model"] = {
        "type": "gemini", "modelName": "g", "config": {"type": "literal", "value": {"url": url}}}
    agent = TolvaneNative(json.dumps(ir))
    agent.set_gemini_driver("g-key")
    for name, tool in tools.items():
        agent.register_tool(name, tool)
    return agent


def roles(server, index):
    body = json.loads(server.requests[index]["body"])
    if "contents" in body:
        return [content["role"] for content in body["contents"]]
    return [message["role"] for message in body["messages"]]


SKIPPING_HOOKS = [pytest.param(skip_first_lookup_by_on_intent, id="on_intent"),
                  pytest.param(skip_first_lookup_by_middleware, id="middleware")]


@pytest.mark.asyncio
@pytest.mark.parametrize("skip_first", SKIPPING_HOOKS)
async def test_a_skipped_native_call_is_answered_by_its_own_id(model_server, skip_first):
    model_server.script(native_lookups(("c1", "A1"), ("c2", "B2")), answer("B2 shipped."))
    ran = []
    agent = agent_on(model_server, intents_ir(protocol="native"),
                     lookup=lambda args: (ran.append(json.loads(args)), json.dumps("status of B2"))[1])
    skip_first(agent)
    session = await run(agent)
    assert ran == [{"order_id": "B2"}]
    assert tool_messages(model_server, 1) == [("c1", {"skipped": True}), ("c2", "status of B2")]
    assert [(r["call_id"], r["arguments"], r["result"]) for r in session["turns"][0]["nativeToolResults"]] == [
        ("c1", {"order_id": "A1"}, {"skipped": True}), ("c2", {"order_id": "B2"}, "status of B2")]
    assert session["turns"][-1]["model_response"] == "B2 shipped."


@pytest.mark.asyncio
async def test_the_hooks_hear_of_a_skipped_native_call_as_before(model_server):
    model_server.script(native_lookups(("c1", "A1"), ("c2", "B2")), answer("Done."))
    agent = agent_on(model_server, intents_ir(protocol="native"), lookup=lambda args: json.dumps("ok"))
    seen = []
    answers = iter([{"skip": True}])

    async def handler(name, value, agent_name):
        seen.append((name, json.loads(value)))
        return json.dumps(next(answers, None)) if name == "tool_call" else None
    agent.on_intent(handler)
    await run(agent)
    assert [entry for entry in seen if entry[0] != "response_text"] == [
        ("tool_call", {"type": "lookup", "args": {"order_id": "A1"}}),
        ("tool_skipped", {"type": "lookup", "args": {"order_id": "A1"}}),
        ("tool_call", {"type": "lookup", "args": {"order_id": "B2"}}),
        ("tool_result", {"name": "lookup", "args": {"order_id": "B2"}, "result": "ok"})]


@pytest.mark.asyncio
async def test_a_native_call_skipped_alone_is_answered_in_the_next_run(model_server):
    model_server.script(native_lookups(("c1", "A1")), answer("Hello again."))
    agent = agent_on(model_server, intents_ir(protocol="native"), lookup=lambda args: pytest.fail("the tool ran"))
    skip_first_lookup_by_on_intent(agent)
    session = await run(agent)
    assert len(model_server.requests) == 1
    assert [(r["call_id"], r["result"]) for r in session["turns"][0]["nativeToolResults"]] == [("c1", {"skipped": True})]
    await run(agent, "hello")
    assert tool_messages(model_server, 1) == [("c1", {"skipped": True})]


@pytest.mark.asyncio
async def test_a_skipped_gemini_call_gets_its_function_response_in_order(model_server):
    model_server.script(
        {"gemini": {"function_calls": [{"name": "tool_lookup", "args": {"order_id": "A1"}},
                                       {"name": "tool_lookup", "args": {"order_id": "B2"}}],
                    "finish_reason": "STOP"}},
        {"gemini": {"text": ["Done."], "finish_reason": "STOP"}})
    agent = gemini_native_agent(model_server,
                                lookup=lambda args: json.dumps("status of " + json.loads(args)["order_id"]))
    skip_first_lookup_by_on_intent(agent)
    session = await run(agent)
    second = json.loads(model_server.requests[1]["body"])
    responses = [part["functionResponse"] for content in second["contents"] for part in content.get("parts", [])
                 if "functionResponse" in part]
    assert [(r["name"], r["response"]) for r in responses] == [
        ("tool_lookup", {"skipped": True}), ("tool_lookup", {"output": "status of B2"})]
    assert [r["result"] for r in session["turns"][0]["nativeToolResults"]] == [{"skipped": True}, "status of B2"]


@pytest.mark.asyncio
async def test_a_transfer_that_hands_off_ends_the_workflow_but_not_the_turn_loop(model_server):
    model_server.script(answer("[workflow_call: handover]\n[/workflow_call]"),
                        answer("[response_text]Writer here.[/response_text]"),
                        answer("[response_text]Root again.[/response_text]"))
    agent = agent_on(model_server, intents_ir(handoff="user"), notify=lambda args: pytest.fail("the body went on"))
    session = await run(agent)
    assert len(model_server.requests) == 3
    assert user_messages(model_server, 2)[-1] == (
        "[result]\nname: workflow:handover\nargs: {}\nresult:\n  __handoff_stop: true\n[/result]")
    assert session["stack"] == ["agent"]


@pytest.mark.asyncio
async def test_a_native_pass_that_hands_off_answers_every_call_it_made(model_server):
    # A hand-off ends the run, but the calls of the pass stay in the root's conversation: the
    # root's next request must carry an answer for each, or the service refuses it.
    model_server.script(
        {"chat": {"tool_calls": [
            {"index": 0, "id": "c1", "name": "tool_lookup", "arguments": '{"order_id": "A1"}'},
            {"index": 1, "id": "c2", "name": "helper_writer", "arguments": '{"topic": "x"}'}],
            "finish_reason": "tool_calls"}},
        answer("Hi from writer."),
        answer("Hello again."))
    agent = agent_on(model_server, intents_ir(handoff="user", protocol="native"),
                     lookup=lambda args: json.dumps("status of A1"))
    session = await run(agent)
    assert len(model_server.requests) == 2
    assert session["stack"] == ["agent"]
    calls = session["turns"][0]["nativeAssistantTurn"]["tool_calls"]
    assert [call["id"] for call in calls] == ["c1", "c2"]
    assert [(r["call_id"], r["result"]) for r in session["turns"][0]["nativeToolResults"]] == [
        ("c1", "status of A1"), ("c2", {"__handoff_stop": True})]

    await run(agent, "hello")
    body = json.loads(model_server.requests[2]["body"])
    assistant = next(m for m in body["messages"] if m.get("tool_calls"))
    assert [call["id"] for call in assistant["tool_calls"]] == ["c1", "c2"]
    assert tool_messages(model_server, 2) == [("c1", "status of A1"), ("c2", {"__handoff_stop": True})]


@pytest.mark.asyncio
@pytest.mark.parametrize("provider", ["openai", "gemini"])
async def test_an_answer_whose_calls_were_all_skipped_is_not_asked_again(model_server, provider):
    # Closed by "stop" (Gemini's STOP always reads so) with no text, the answer could pass for an
    # empty one; asked again, its calls would give way to the retry's while their skipped results
    # stayed, a result with no call. It ends the run, its calls and results paired, and the
    # next run's request puts the placeholder answer between the results and the new input.
    never = lambda args: pytest.fail("the tool ran")  # noqa: E731
    if provider == "openai":
        skipped = native_lookups(("c1", "A1"))
        skipped["chat"]["finish_reason"] = "stop"
        model_server.script(skipped, answer("Hello again."))
        agent = agent_on(model_server, intents_ir(protocol="native"), lookup=never)
        after_results = ["assistant", "tool", "assistant", "user"]
    else:
        model_server.script(
            {"gemini": {"function_calls": [{"name": "tool_lookup", "args": {"order_id": "A1"}}],
                        "finish_reason": "STOP"}},
            {"gemini": {"text": ["Hello again."], "finish_reason": "STOP"}})
        agent = gemini_native_agent(model_server, lookup=never)
        after_results = ["model", "user", "model", "user"]
    skip_first_lookup_by_on_intent(agent)
    session = await run(agent)
    assert len(model_server.requests) == 1
    turn = session["turns"][0]
    assert turn["model_response"] == ""  # its answer is its calls, not an empty one
    assert [call["arguments"] for call in turn["nativeAssistantTurn"]["tool_calls"]] == [{"order_id": "A1"}]
    assert [r["result"] for r in turn["nativeToolResults"]] == [{"skipped": True}]

    await run(agent, "hello")
    assert roles(model_server, 1)[-4:] == after_results
    if provider == "openai":
        assert tool_messages(model_server, 1) == [("c1", {"skipped": True})]
        assert json.loads(model_server.requests[1]["body"])["messages"][-2] == {
            "role": "assistant", "content": "Acknowledged."}
