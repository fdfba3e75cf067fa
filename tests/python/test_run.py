"""One run end to end against the loopback model server: what the server saw, what Python got."""

import asyncio
import json

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 20


def agent_ir(model=None, **extra):
    default = {"model": model or {"type": "openai", "modelName": "m"},
               "prompt": {"type": "literal", "value": "You are terse."}}
    if "toolProtocol" in extra:
        default["toolProtocol"] = extra.pop("toolProtocol")
    return json.dumps(dict({"name": "agent", "modelConfig": [{"defaultConfig": default}]}, **extra))


LOOKUP_TOOL = {"name": "lookup", "description": "Finds an order.",
               "params": {"order_id": {"type": "string", "optional": False}}, "returns": "string"}


def openai_agent(server, ir=None):
    agent = TolvaneNative(ir or agent_ir())
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


class Hook:
    """A middleware recording every payload; `answers` maps an event type to its answer(s)."""

    def __init__(self, agent, **answers):
        self.payloads = []
        self.answers = answers
        agent.on_middleware_event(self)

    async def __call__(self, payload):
        event = json.loads(payload)
        self.payloads.append(event)
        answer = self.answers.get(event["type"])
        return None if answer is None else json.dumps(answer)

    @property
    def types(self):
        """The event types, intent events left out."""
        return [event["type"] for event in self.payloads if event["type"] != "intent"]


def bodies(server):
    return [json.loads(request["body"]) for request in server.requests]


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name.lower()]


async def run(agent, text="hi"):
    return json.loads(await asyncio.wait_for(agent.run(text, None), TIMEOUT))


@pytest.mark.asyncio
async def test_block_answer_streams_its_deltas_with_events_in_order(model_server):
    model_server.script({"chat": {"text": ["[response_text]Hel", "lo wor", "ld[/response_text]"],
                                  "finish_reason": "stop",
                                  "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}}})
    agent = openai_agent(model_server)
    hook = Hook(agent)
    partials = []
    agent.on_intent_partial(lambda kind, value, name: partials.append((kind, json.loads(value), name)))

    session = await run(agent)

    deltas = [value["delta"] for kind, value, _ in partials if kind == "response_text"]
    assert len(deltas) >= 2 and "".join(deltas) == "Hello world"
    assert {name for _, _, name in partials} == {"agent"}
    assert [event["type"] for event in hook.payloads] == [
        "run_start", "llm_start", "intent", "llm_end", "run_complete"]
    assert hook.payloads[2]["context"]["rawBlock"] == "[response_text]Hello world[/response_text]"
    assert hook.payloads[3]["response"]["text"] == "Hello world"
    assert hook.payloads[1]["prompt"] == "hi"
    assert hook.payloads[1]["context"]["model"] == "m" and hook.payloads[1]["context"]["provider"] == "openai"
    assert hook.payloads[3]["response"]["metadata"]["usage"]["total_tokens"] == 10
    # The exact system prompt goes first, then the user's text.
    (body,) = bodies(model_server)
    assert body["model"] == "m" and body["stream"] is True
    assert body["messages"][0] == {"role": "system", "content": session["systemPrompt"]}
    assert session["systemPrompt"].startswith("You are terse.")
    assert body["messages"][1] == {"role": "user", "content": "hi"}
    assert [(t["input"], t["model_response"]) for t in session["turns"]] == [
        ("hi", "[response_text]Hello world[/response_text]")]
    metadata = json.loads(agent.get_metadata())
    assert [turn["turn_index"] for turn in metadata["turns"]] == [0]
    assert metadata["turns"][0]["finish_reason"] == "stop" and metadata["aggregate"]["prompt_tokens"] == 7


COUNTS = {"prompt_tokens": 9, "completion_tokens": 4, "total_tokens": 13,
          "prompt_tokens_details": {"cached_tokens": 2},
          "completion_tokens_details": {"reasoning_tokens": 1}}


def usage_chunk(text=None, finish=None, usage=None, choices=True):
    delta = {} if text is None else {"content": text}
    chunk = {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
             "choices": [{"index": 0, "delta": delta, "finish_reason": finish}] if choices else []}
    chunk["usage"] = usage
    return chunk


# A stream that asks for usage carries "usage" on every chunk, null until the counts come; the
# counts are the turn's usage, in the run's metadata and in the answer told to llm_end. A null
# reports nothing, also after the counts.
@pytest.mark.asyncio
@pytest.mark.parametrize("chunks, reported", [
    ([usage_chunk("ok"), usage_chunk(finish="stop"), usage_chunk(choices=False, usage=COUNTS)], True),
    ([usage_chunk("ok"), usage_chunk(finish="stop", usage=COUNTS)], True),
    ([usage_chunk("ok"), usage_chunk(finish="stop", usage=COUNTS), usage_chunk(choices=False)], True),
    ([usage_chunk("ok"), usage_chunk(finish="stop")], False),
], ids=["counts last, without choices (OpenAI)", "counts on the finish chunk (LitServe)",
        "null after the counts", "null alone"])
async def test_a_turn_reports_the_usage_its_stream_counted(model_server, chunks, reported):
    model_server.script({"sse": chunks})
    agent = openai_agent(model_server)
    hook = Hook(agent)
    await run(agent)
    usage = {"prompt_tokens": 9, "completion_tokens": 4, "total_tokens": 13,
             "reasoning_tokens": 1, "cached_tokens": 2} if reported else dict.fromkeys(
        ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_tokens"], 0)
    metadata = json.loads(agent.get_metadata())
    assert metadata["aggregate"] == usage
    assert [turn["usage"] for turn in metadata["turns"]] == [usage]
    (llm_end,) = [payload for payload in hook.payloads if payload["type"] == "llm_end"]
    assert llm_end["response"]["metadata"]["usage"] == usage


@pytest.mark.asyncio
async def test_llm_start_answer_reaches_the_request(model_server):
    model_server.script({"chat": {"text": ["ok"], "finish_reason": "stop"}})
    agent = openai_agent(model_server)
    Hook(agent, llm_start={"prompt": "rewritten", "config": {"temperature": 0.5},
                           "headers": {"X-Trace": "t-1"}, "api_key": "sk-other"})
    session = await run(agent)
    (request,) = model_server.requests
    body = json.loads(request["body"])
    assert body["messages"][1] == {"role": "user", "content": "rewritten"}
    assert body["temperature"] == 0.5
    assert header(request, "X-Trace") == ["t-1"]
    assert header(request, "Authorization") == ["Bearer sk-other"]
    assert session["turns"][0]["input"] == "rewritten"


# Answers a server ends in ways other than a clean end of the body: a connection reset after
# [DONE], a compressed body, a complete native tool call closed by "stop" or "length". Each is
# asked once and read whole.
@pytest.mark.asyncio
@pytest.mark.parametrize("response, native", [
    ({"chat": {"text": ["fine"], "finish_reason": "stop"}, "then": [{"reset": True}]}, False),
    ({"chat": {"text": ["fine"], "finish_reason": "stop"}, "encoding": "gzip"}, False),
    ({"chat": {"tool_calls": [{"id": "c1", "name": "tool_lookup", "arguments": '{"order_id": "A1"}'}],
               "finish_reason": "stop"}}, True),
    ({"chat": {"tool_calls": [{"id": "c1", "name": "tool_lookup", "arguments": '{"order_id": "A1"}'}],
               "finish_reason": "length"}}, True),
], ids=["reset after [DONE]", "gzip", "tool call closed by stop", "tool call closed by length"])
async def test_stream_endings_that_keep_the_answer(model_server, response, native):
    model_server.script(response, {"chat": {"text": ["fine"], "finish_reason": "stop"}})
    seen = []
    agent = openai_agent(model_server, agent_ir(toolProtocol="native", tools=[LOOKUP_TOOL])
                         if native else None)
    agent.register_tool("lookup", lambda arguments: seen.append(json.loads(arguments)) or '"ok"')
    session = await run(agent)
    assert seen == ([{"order_id": "A1"}] if native else [])
    assert len(model_server.requests) == (2 if native else 1)
    assert session["turns"][-1]["model_response"] == "fine"


@pytest.mark.asyncio
async def test_a_500_answered_with_a_forced_restart_to_another_model(model_server):
    model_server.script({"status": 500, "body": {"error": {"message": "overloaded"}}},
                        {"chat": {"text": ["fine"], "finish_reason": "stop"}})
    agent = openai_agent(model_server)
    hook = Hook(agent, error={"forceStart": "llm_start", "model": "m-backup"})
    session = await run(agent)
    assert [body["model"] for body in bodies(model_server)] == ["m", "m-backup"]
    assert hook.types == ["run_start", "llm_start", "error", "llm_end", "run_complete"]
    assert "500" in hook.payloads[2]["error"]["message"]
    assert [(t["input"], t["model_response"]) for t in session["turns"]] == [("hi", "fine")]
    assert [turn["model"] for turn in json.loads(agent.get_metadata())["turns"]] == ["m-backup"]


@pytest.mark.asyncio
async def test_six_failures_hit_the_restart_limit(model_server):
    model_server.script(*[{"status": 500, "body": "down"}] * 6)
    agent = openai_agent(model_server)
    hook = Hook(agent, error={"forceStart": "llm_start"})
    with pytest.raises(RuntimeError) as caught:
        await run(agent)
    message = "Driver error: forceStart 'llm_start' exceeded max retries (5)"
    assert str(caught.value) == message
    assert len(model_server.requests) == 6
    # Six in the loop, then the run's own report of its failure.
    assert hook.types.count("error") == 7 and hook.payloads[-1]["error"] == {"message": message}
    assert json.loads(agent.export_session())["turns"][0]["model_response"] == f"(error: {message})"


@pytest.mark.asyncio
async def test_a_swallowed_failure_ends_the_run_normally(model_server):
    model_server.script({"status": 503, "body": "busy"})
    agent = openai_agent(model_server)
    hook = Hook(agent, error={"swallow": True})
    session = await run(agent)
    assert len(model_server.requests) == 1
    assert hook.types == ["run_start", "llm_start", "error", "run_complete"]
    assert session["turns"][0]["model_response"] == ""


@pytest.mark.asyncio
async def test_a_swallowed_native_failure_is_sent_later_as_the_placeholder(model_server):
    # The failed turn's answer stays empty; an empty assistant message is refused by some
    # services, so the next request gives it the placeholder.
    model_server.script({"status": 503, "body": "busy"}, {"chat": {"text": ["Hi."], "finish_reason": "stop"}})
    agent = openai_agent(model_server, agent_ir(toolProtocol="native"))
    Hook(agent, error={"swallow": True})
    await run(agent)
    await run(agent, "again")
    assert bodies(model_server)[1]["messages"][1:] == [
        {"role": "user", "content": "hi"}, {"role": "assistant", "content": "(no response)"},
        {"role": "user", "content": "again"}]


@pytest.mark.asyncio
async def test_a_failed_turn_keeps_a_short_note_of_the_error(model_server):
    # A proxy's HTML error page must not ride along with every later request: the session keeps
    # the first KiB of the error, cut between characters; the exception keeps it all.
    page = "<html>" + "x" * 969 + "é" * 40000 + "</html>"
    model_server.script({"status": 502, "body": page}, {"chat": {"text": ["Back."], "finish_reason": "stop"}})
    agent = openai_agent(model_server)
    with pytest.raises(RuntimeError) as caught:
        await run(agent)
    error = str(caught.value)[len("Driver error: "):]
    assert error.startswith("OpenAI API error (502 Bad Gateway): <html>xxx")
    assert error.endswith(" ... (body cut at 64 KiB)")
    kept = error.encode()[:1024].decode(errors="ignore")  # 1,023 bytes: "é" straddles the cut
    assert len(kept.encode()) == 1023
    note = "(request error: " + kept + "\u2026)"
    assert json.loads(agent.export_session())["turns"][0]["model_response"] == note
    await run(agent, "again")
    assert bodies(model_server)[1]["messages"][2] == {"role": "assistant", "content": note}


@pytest.mark.asyncio
@pytest.mark.parametrize("empty", ["", []], ids=["text", "parts"])
async def test_gemini_refuses_an_empty_input_before_sending_anything(model_server, empty):
    url = model_server.url + "/v1beta/models/g:streamGenerateContent?alt=sse"
    model = {"type": "gemini", "modelName": "g", "config": {"type": "literal", "value": {"url": url}}}
    model_server.script({"gemini": {"text": ["Hello."], "finish_reason": "STOP"}})
    agent = TolvaneNative(agent_ir(model))
    agent.set_gemini_driver("g-key")
    hook = Hook(agent)
    with pytest.raises(ValueError, match="^Gemini needs a non-empty input"):
        await asyncio.wait_for(agent.run(json.dumps(empty), None), TIMEOUT)
    assert model_server.requests == [] and hook.types == []
    assert json.loads(agent.export_session())["turns"] == []
    # Nothing of it stays to spoil the conversation.
    await run(agent, "hi")
    assert bodies(model_server)[0]["contents"] == [{"role": "user", "parts": [{"text": "hi"}]}]


@pytest.mark.asyncio
async def test_openai_compatible_services_get_the_empty_input(model_server):
    model_server.script({"chat": {"text": ["Hello."], "finish_reason": "stop"}})
    await run(openai_agent(model_server), "")
    assert bodies(model_server)[0]["messages"][-1] == {"role": "user", "content": ""}


@pytest.mark.asyncio
async def test_a_stream_cut_midway_fails_the_run(model_server):
    model_server.script({"chat": {"text": ["[response_text]Par", "tial"]}, "done": False,
                         "then": [{"cut": True}]})
    agent = openai_agent(model_server)
    hook = Hook(agent)
    with pytest.raises(RuntimeError) as caught:
        await run(agent)
    assert str(caught.value).startswith("LLM stream error: ")
    assert hook.types == ["run_start", "llm_start", "error"]
    assert hook.payloads[-1]["error"]["message"] == str(caught.value)
    turn = json.loads(agent.export_session())["turns"][0]
    assert turn["model_response"] == "(error: " + str(caught.value)[len("LLM stream error: "):] + ")"


@pytest.mark.asyncio
async def test_three_empty_completions_end_in_the_placeholder(model_server):
    model_server.script(*[{"chat": {"text": [" "], "finish_reason": "stop"}}] * 3)
    agent = openai_agent(model_server)
    hook = Hook(agent)
    session = await run(agent)
    assert len(model_server.requests) == 3
    assert hook.types == ["run_start", "llm_start", "llm_end", "llm_end", "llm_end", "run_complete"]
    assert [e["response"]["metadata"]["turn_index"] for e in hook.payloads if e["type"] == "llm_end"] == [0, 1, 2]
    assert [(t["input"], t["model_response"]) for t in session["turns"]] == [
        ("hi", "(no response: model returned an empty completion)")]
    assert [turn["turn_index"] for turn in json.loads(agent.get_metadata())["turns"]] == [2]


def lookup_agent(agent, seen):
    def lookup(arguments):
        seen.append(json.loads(arguments))
        return json.dumps("shipped")
    agent.register_tool("lookup", lookup)
    return agent


@pytest.mark.asyncio
async def test_native_mode_with_openai(model_server):
    model_server.script(
        {"chat": {"tool_calls": [{"index": 0, "id": "c1", "name": "tool_lookup",
                                  "arguments": ['{"order', '_id": "A1"}']}], "finish_reason": "tool_calls"}},
        {"chat": {"text": ["Order A1 ", "shipped."], "finish_reason": "stop"}})
    seen = []
    agent = lookup_agent(openai_agent(model_server, agent_ir(toolProtocol="native", tools=[LOOKUP_TOOL])), seen)
    session = await run(agent)
    assert seen == [{"order_id": "A1"}]
    first, second = bodies(model_server)
    assert [tool["function"]["name"] for tool in first["tools"]] == ["tool_lookup"]
    assert "response_format" not in first
    assistant = [m for m in second["messages"] if m["role"] == "assistant"][0]
    assert assistant["tool_calls"][0]["id"] == "c1"
    assert assistant["tool_calls"][0]["function"]["name"] == "tool_lookup"
    tool_message = [m for m in second["messages"] if m["role"] == "tool"][0]
    assert tool_message["tool_call_id"] == "c1"
    turns = session["turns"]
    assert turns[0]["protocol"] == "native"
    assert turns[0]["nativeAssistantTurn"]["tool_calls"][0]["arguments"] == {"order_id": "A1"}
    assert turns[0]["nativeToolResults"][0]["call_id"] == "c1"
    assert (turns[1]["input"], turns[1]["model_response"]) == ("", "Order A1 shipped.")


@pytest.mark.asyncio
async def test_native_mode_with_gemini(model_server):
    url = model_server.url + "/v1beta/models/g:streamGenerateContent?alt=sse"
    model = {"type": "gemini", "modelName": "g", "config": {"type": "literal", "value": {"url": url}}}
    model_server.script(
        {"gemini": {"function_calls": [{"name": "tool_lookup", "args": {"order_id": "B2"}}],
                    "finish_reason": "STOP"}},
        {"gemini": {"text": ["Done."], "finish_reason": "STOP"}})
    seen = []
    agent = lookup_agent(TolvaneNative(agent_ir(model, toolProtocol="native", tools=[LOOKUP_TOOL])), seen)
    agent.set_gemini_driver("g-key")
    session = await run(agent)
    assert seen == [{"order_id": "B2"}]
    first, second = bodies(model_server)
    assert [d["name"] for d in first["tools"][0]["functionDeclarations"]] == ["tool_lookup"]
    assert header(model_server.requests[0], "x-goog-api-key") == ["g-key"]
    responses = [part for content in second["contents"] for part in content.get("parts", [])
                 if "functionResponse" in part]
    assert responses[0]["functionResponse"]["name"] == "tool_lookup"
    assert session["turns"][0]["nativeAssistantTurn"]["tool_calls"][0]["provider_name"] == "tool_lookup"
    assert session["turns"][-1]["model_response"] == "Done."


@pytest.mark.asyncio
async def test_cancelling_mid_stream_closes_the_connection_and_keeps_the_turns(model_server):
    model_server.script({"chat": {"text": ["[response_text]Hel"]}, "done": False, "then": [{"hold": True}]})
    agent = openai_agent(model_server)
    loop = asyncio.get_running_loop()
    streaming = asyncio.Event()
    agent.on_intent_partial(lambda kind, value, name: loop.call_soon_threadsafe(streaming.set))
    pending = agent.run("hi", None)
    await asyncio.wait_for(streaming.wait(), TIMEOUT)
    pending.cancel()
    assert await asyncio.to_thread(model_server.wait_for_event, 0, "client_closed", TIMEOUT)
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert [t["input"] for t in json.loads(agent.export_session())["turns"]] == ["hi"]
