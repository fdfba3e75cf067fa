"""What the requests carry of the session across forced restarts, runs without input and sessions
imported from another object, end to end against the loopback model server."""

import asyncio
import json

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 20

LOOKUP_TOOL = {"name": "lookup", "description": "Finds an order.",
               "params": {"order_id": {"type": "string", "optional": False}}, "returns": "string"}


def make_agent(server, provider, native):
    if provider == "openai":
        model = {"type": "openai", "modelName": "m"}
    else:
        url = server.url + "/v1beta/models/g:streamGenerateContent?alt=sse"
        model = {"type": "gemini", "modelName": "g", "config": {"type": "literal", "value": {"url": url}}}
    default = {"model": model, "prompt": {"type": "literal", "value": "You are terse."}}
    if native:
        default["toolProtocol"] = "native"
    agent = TolvaneNative(json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": default}],
                                      "tools": [LOOKUP_TOOL]}))
    if provider == "openai":
        agent.set_openai_driver("sk-test", server.openai_base_url)
    else:
        agent.set_gemini_driver("g-key")
    agent.register_tool("lookup", lambda arguments: json.dumps({"found": json.loads(arguments)["order_id"]}))
    return agent


def text(provider, words):
    if provider == "openai":
        return {"chat": {"text": [words], "finish_reason": "stop"}}
    return {"gemini": {"text": [words], "finish_reason": "STOP"}}


def lookup(provider, call_id, order):
    """An answer that calls lookup; Gemini gives its calls no id."""
    if provider == "openai":
        return {"chat": {"tool_calls": [{"index": 0, "id": call_id, "name": "tool_lookup",
                                         "arguments": json.dumps({"order_id": order})}],
                         "finish_reason": "tool_calls"}}
    return {"gemini": {"function_calls": [{"name": "tool_lookup", "args": {"order_id": order}}],
                       "finish_reason": "STOP"}}


FAILURE = {"status": 500, "body": {"error": {"message": "overloaded"}}}


def restart_on_error(agent):
    """Answers every provider error with a restart from llm_start; returns the event types seen."""
    seen = []

    async def hook(payload):
        event = json.loads(payload)
        seen.append(event["type"])
        return json.dumps({"forceStart": "llm_start"}) if event["type"] == "error" else None
    agent.on_middleware_event(hook)
    return seen


def bodies(server):
    return [json.loads(request["body"]) for request in server.requests]


def summary(session):
    """Each turn as (input, response, the order ids of its calls, how many results)."""
    out = []
    for turn in session["turns"]:
        calls = (turn.get("nativeAssistantTurn") or {}).get("tool_calls", [])
        out.append((turn["input"], turn["model_response"], [call["arguments"]["order_id"] for call in calls],
                    len(turn.get("nativeToolResults") or [])))
    return out


async def run(agent, text_input):
    return json.loads(await asyncio.wait_for(agent.run(text_input, None), TIMEOUT))


# A failed request answered with a restart from llm_start is sent again exactly as it was, also
# when the turn it answers has an empty input (the turn after tool results, an empty user input,
# a run without input); the answer goes into that turn and the turn before keeps its own.
# (Gemini refuses an empty input before sending.)
@pytest.mark.asyncio
@pytest.mark.parametrize(("provider", "case"), [
    ("openai", "after tool results"), ("gemini", "after tool results"), ("openai", "empty input"),
    ("openai", "run without input"), ("gemini", "run without input")])
async def test_a_restart_from_llm_start_sends_the_failed_request_again(model_server, provider, case):
    native = case == "after tool results"
    agent = make_agent(model_server, provider, native)
    seen = restart_on_error(agent)
    if native:
        model_server.script(lookup(provider, "first", "A-1"), FAILURE, lookup(provider, "second", "A-2"),
                            text(provider, "Done."))
        session = await run(agent, "hi")
        expected = [("hi", "", ["A-1"], 1), ("", "", ["A-2"], 1), ("", "Done.", [], 0)]
    else:
        model_server.script(text(provider, "One."), FAILURE, text(provider, "Two."))
        await run(agent, "hi")
        session = await run(agent, "" if case == "empty input" else None)
        expected = [("hi", "Two.", [], 0)] if case == "run without input" else [("hi", "One.", [], 0),
                                                                              ("", "Two.", [], 0)]
    sent = bodies(model_server)
    assert seen.count("error") == 1
    assert len(sent) == (4 if native else 3)
    assert sent[2] == sent[1]
    assert summary(session) == expected


# Native calls without ids (Gemini gives none; documents written before ids were kept have none)
# go to an OpenAI-compatible service under ids made up from their turn and position, and each
# result answers its call under the same id: never as a user message while its call waits.
@pytest.mark.asyncio
@pytest.mark.parametrize("source", ["exported by Gemini", "ids taken out of the document"])
async def test_calls_without_ids_are_answered_under_the_same_ids(model_server, source):
    provider = "gemini" if source == "exported by Gemini" else "openai"
    model_server.script(lookup(provider, "c1", "A-1"), text(provider, "Found."))
    first = make_agent(model_server, provider, native=True)
    document = await run(first, "hi")
    for turn in document["turns"]:
        for call in (turn.get("nativeAssistantTurn") or {}).get("tool_calls", []):
            call["id"] = None
        for result in turn.get("nativeToolResults") or []:
            result["call_id"] = None
    agent = make_agent(model_server, "openai", native=True)
    agent.import_session(json.dumps(document))
    model_server.script(text("openai", "Bye."))
    await run(agent, "next")
    messages = bodies(model_server)[-1]["messages"][1:]
    call = {"id": "call_0_0", "type": "function",
            "function": {"name": "tool_lookup", "arguments": '{"order_id":"A-1"}'}}
    assert messages == [
        {"role": "user", "content": "hi"},
        {"role": "assistant", "content": "", "tool_calls": [call]},
        {"role": "tool", "content": '{"found":"A-1"}', "tool_call_id": "call_0_0"},
        {"role": "assistant", "content": "Found."},
        {"role": "user", "content": "next"}]


# A made-up id never takes an id already used in the request: a session imported with a call
# without id next to a call whose real id reads like a made-up one ("call_0_0") sends two distinct
# ids, and each result answers its own call as a tool message, never as user text.
@pytest.mark.asyncio
async def test_a_made_up_id_never_takes_a_real_one(model_server):
    two_lookups = {"chat": {"tool_calls": [
        {"index": k, "id": call_id, "name": "tool_lookup", "arguments": json.dumps({"order_id": order})}
        for k, (call_id, order) in enumerate([("x", "A-1"), ("y", "A-2")])], "finish_reason": "tool_calls"}}
    model_server.script(two_lookups, text("openai", "Found both."))
    first = make_agent(model_server, "openai", native=True)
    document = await run(first, "hi")
    new_ids = {"A-1": None, "A-2": "call_0_0"}
    turn = document["turns"][0]
    for call in turn["nativeAssistantTurn"]["tool_calls"]:
        call["id"] = new_ids[call["arguments"]["order_id"]]
    for result in turn["nativeToolResults"]:
        result["call_id"] = new_ids[result["arguments"]["order_id"]]
    assert [call["id"] for call in turn["nativeAssistantTurn"]["tool_calls"]] == [None, "call_0_0"]

    agent = make_agent(model_server, "openai", native=True)
    agent.import_session(json.dumps(document))
    model_server.script(text("openai", "Bye."))
    await run(agent, "next")
    messages = bodies(model_server)[-1]["messages"]
    assert [m["content"] for m in messages if m["role"] == "user"] == ["hi", "next"]
    calls = [call for m in messages for call in m.get("tool_calls", [])]
    ids = [call["id"] for call in calls]
    assert len(set(ids)) == len(ids) == 2 and "call_0_0" in ids
    answers = {m["tool_call_id"]: m["content"] for m in messages if m["role"] == "tool"}
    assert answers == {call["id"]: json.dumps({"found": json.loads(call["function"]["arguments"])["order_id"]},
                                              separators=(",", ":"))
                       for call in calls}


# A run without input answers the last turn again: its request is the one that turn was first
# answered with, the old answer left out, and the new answer takes the old one's place.
@pytest.mark.asyncio
@pytest.mark.parametrize("provider", ["openai", "gemini"])
@pytest.mark.parametrize("native", [False, True], ids=["block", "native"])
async def test_a_run_without_input_answers_the_last_turn_again(model_server, provider, native):
    agent = make_agent(model_server, provider, native)
    if native:
        model_server.script(lookup(provider, "c1", "A-1"), text(provider, "One."), text(provider, "Two."))
    else:
        model_server.script(text(provider, "One."), text(provider, "Two."))
    await run(agent, "hi")
    session = await run(agent, None)
    sent = bodies(model_server)
    assert sent[-1] == sent[-2]
    if native:
        assert summary(session) == [("hi", "", ["A-1"], 1), ("", "Two.", [], 0)]
    else:
        assert summary(session) == [("hi", "Two.", [], 0)]


# A run without input whose session leaves nothing to answer fails at once with a ValueError, on
# every provider (a request without a user message is refused, or answered from the system prompt
# alone): nothing is sent, no hook hears of it, the session stays, its stack included. On Gemini
# an empty last input gives nothing to answer too; elsewhere it is a user message.
@pytest.mark.asyncio
@pytest.mark.parametrize(("provider", "document", "refusal"), [
    ("gemini", None, "^Gemini needs a non-empty input"),
    ("gemini", [["hi", None, "One."], ["", None, "Two."]], "^Gemini needs a non-empty input"),
    ("openai", None, "^Nothing to answer"),
    ("openai", [["hi", None, "One."], ["(no response)", None, "Two."], ["", None, "Three."]], None),
], ids=["gemini, nothing in the session", "gemini, the last input gives nothing",
        "openai, nothing in the session", "openai, the last input is empty"])
async def test_a_run_without_input_that_has_nothing_to_answer_is_refused(model_server, provider, document,
                                                                        refusal):
    agent = make_agent(model_server, provider, native=False)
    if document is not None:
        agent.import_session(json.dumps({"turns": document, "stack": []}))
    before = json.loads(agent.export_session())
    seen = restart_on_error(agent)
    model_server.script(text(provider, "Again."))
    if refusal is None:
        await asyncio.wait_for(agent.run(None, None), TIMEOUT)
        assert len(model_server.requests) == 1
        return
    with pytest.raises(ValueError, match=refusal):
        await asyncio.wait_for(agent.run(None, None), TIMEOUT)
    assert model_server.requests == [] and seen == []
    assert json.loads(agent.export_session()) == before
