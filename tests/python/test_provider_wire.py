"""What our drivers send and read, judged by the providers' own SDKs rather than by our fakes:
every request body validates with the SDK's request types (unknown keys refused), and the
streams served over loopback are built from the SDK's response types, serialised as the
services do. Gemini bodies are also sent again through google-genai's own client, which must
write the same fields."""

import asyncio
import base64
import json
import os
import typing

import pytest

pydantic = pytest.importorskip("pydantic")
pytest.importorskip("openai")
pytest.importorskip("google.genai")

from _tolvane_sdk import TolvaneNative  # noqa: E402
from fakes import sdk_wire  # noqa: E402
from google.genai import types as g  # noqa: E402
from openai.types import CompletionUsage  # noqa: E402
from openai.types.chat import ChatCompletionChunk  # noqa: E402
from openai.types.chat.chat_completion_chunk import (  # noqa: E402
    Choice, ChoiceDelta, ChoiceDeltaToolCall, ChoiceDeltaToolCallFunction)
from openai.types.completion_usage import CompletionTokensDetails, PromptTokensDetails  # noqa: E402

TIMEOUT = 20
STOP = g.FinishReason.STOP
DATA = os.path.join(os.path.dirname(__file__), "..", "data", "providers")

# A tool whose parameters are what Gemini's OpenAPI "parameters" refused: optional ones (nullable
# types under strict schemas), an integer enum, a text enum, a nested object and a named type.
ROOMS_TOOL = {
    "name": "find_rooms", "description": "Finds free rooms.",
    "params": {
        "city": {"type": "string", "optional": False, "description": "City name"},
        "nights": {"type": "int", "optional": True},
        "stars": {"type": {"type": "union", "options": [3, 4, 5]}, "optional": True},
        "view": {"type": {"type": "union", "options": ["sea", "garden"]}, "optional": False},
        "guest": {"type": {"type": "object", "properties": {
            "name": {"type": "string", "optional": False},
            "age": {"type": "int", "optional": True}}}, "optional": True},
        "extras": {"type": {"type": "array", "items": {"type": "typeRef", "name": "Extra"}},
                   "optional": True},
    },
    "returns": "string",
}
LOOKUP_TOOL = {"name": "lookup", "description": "Finds an order.",
               "params": {"order_id": {"type": "string", "optional": False}}, "returns": "string"}
TYPES = {"Extra": {"isOutput": False, "properties": {
    "kind": {"type": "string", "optional": False},
    "count": {"type": "int", "optional": True}}}}
OUTPUT = {"properties": {"answer": {"type": "string", "optional": False},
                         "score": {"type": {"type": "union", "options": [1, 2, 3]}, "optional": True}}}
ROOMS_ARGS = {"city": "Oslo", "nights": None, "stars": 4, "view": "sea",
              "guest": {"name": "Ana", "age": None}, "extras": [{"kind": "crib", "count": 1}]}
PARTS = [
    {"type": "text", "text": "What is in these?"},
    {"type": "image", "url": "https://example.com/cat.png", "detail": "low"},
    {"type": "image", "data": "aGVsbG8=", "mimeType": "image/png"},
    {"type": "audio", "path": os.path.join(DATA, "image.bin"), "mimeType": "audio/wav"},
    {"type": "file", "name": "notes.pdf", "url": "https://example.com/notes.pdf",
     "mimeType": "application/pdf"},
]


def agent_ir(model, native=False, **extra):
    default = {"model": model, "prompt": {"type": "literal", "value": "You are terse."}}
    if native:
        default["toolProtocol"] = "native"
    return json.dumps(dict({"name": "agent", "modelConfig": [{"defaultConfig": default}]}, **extra))


def openai_model(config=None):
    model = {"type": "openai", "modelName": "gpt-test"}
    if config:
        model["config"] = {"type": "literal", "value": config}
    return model


def gemini_model(server, name="gemini-test", config=None):
    url = f"{server.url}/v1beta/models/{name}:streamGenerateContent?alt=sse"
    return {"type": "gemini", "modelName": name,
            "config": {"type": "literal", "value": dict(config or {}, url=url)}}


def openai_agent(server, ir):
    agent = TolvaneNative(ir)
    agent.set_openai_driver("sk-test", server.openai_base_url)
    return agent


def gemini_agent(ir):
    agent = TolvaneNative(ir)
    agent.set_gemini_driver("g-key")
    return agent


def with_tool(agent, name, seen, answer="done"):
    def tool(arguments):
        seen.append(json.loads(arguments))
        return json.dumps(answer)
    agent.register_tool(name, tool)
    return agent


async def run(agent, text="hi"):
    return json.loads(await asyncio.wait_for(agent.run(text, None), TIMEOUT))


def bodies(server):
    return [request["json"] for request in server.requests]


def metadata(agent):
    return json.loads(agent.get_metadata())


# ---- the SDKs' response types, as the services serialise them -----------------------------------

def chunk(delta=None, finish=None, usage=None, choices=True):
    """One OpenAI chunk with every field the service writes, nulls included; with include_usage
    the service sends "usage": null on every chunk but the last."""
    choice = Choice(index=0, delta=delta or ChoiceDelta(), logprobs=None, finish_reason=finish)
    return ChatCompletionChunk(id="chatcmpl-1", object="chat.completion.chunk", created=1,
                               model="gpt-test", system_fingerprint="fp_1",
                               choices=[choice] if choices else [], usage=usage)


def text_chunk(text):
    return chunk(ChoiceDelta(content=text))


def call_delta(index, id=None, name=None, arguments=None):
    function = ChoiceDeltaToolCallFunction(name=name, arguments=arguments)
    if id is None:
        return ChoiceDeltaToolCall(index=index, function=function)
    return ChoiceDeltaToolCall(index=index, id=id, type="function", function=function)


def usage_chunk(prompt, completion, cached=0, reasoning=0):
    return chunk(choices=False, usage=CompletionUsage(
        prompt_tokens=prompt, completion_tokens=completion, total_tokens=prompt + completion,
        prompt_tokens_details=PromptTokensDetails(cached_tokens=cached, audio_tokens=0),
        completion_tokens_details=CompletionTokensDetails(reasoning_tokens=reasoning)))


def openai_text_answer(text, finish="stop"):
    return sdk_wire.openai_sse(chunk(ChoiceDelta(role="assistant", content="", refusal=None)),
                               text_chunk(text), chunk(finish=finish), usage_chunk(5, 2))


def response(*parts, finish=None, usage=None):
    candidate = g.Candidate(content=g.Content(role="model", parts=list(parts)), index=0,
                            finish_reason=finish)
    return g.GenerateContentResponse(candidates=[candidate], usage_metadata=usage,
                                     model_version="gemini-test", response_id="r-1")


def gemini_usage(prompt, candidates, thoughts=0, cached=0):
    return g.GenerateContentResponseUsageMetadata(
        prompt_token_count=prompt, candidates_token_count=candidates,
        thoughts_token_count=thoughts, cached_content_token_count=cached,
        total_token_count=prompt + candidates + thoughts)


def call_part(name, args, id=None, signature=None):
    return g.Part(function_call=g.FunctionCall(name=name, args=args, id=id),
                  thought_signature=signature)


def gemini_text_answer(text, finish=STOP):
    return sdk_wire.gemini_sse(response(g.Part(text=text)),
                               response(finish=finish, usage=gemini_usage(4, 2)))


def served_signature(part):
    """A signature as the service writes it on the wire (Base64 text)."""
    return json.loads(sdk_wire.gemini_json(part))["thoughtSignature"]


def assert_as_the_sdk_sends(server, body):
    """`body` passes google-genai's types, and its own client writes the same request."""
    assert sdk_wire.wire_form(body) == sdk_wire.wire_form(sdk_wire.gemini_sdk_body(server, body))


def model_parts(body, index=-1):
    """The parts of the model turns of a request that hold function calls, in order."""
    turns = [turn for turn in body["contents"] if turn["role"] == "model"
             and any("functionCall" in part for part in turn["parts"])]
    return turns[index]["parts"]


def keys_named(name, value, path="contents"):
    """The paths of every object key `name` in `value`, at any depth."""
    found = []
    if isinstance(value, dict):
        for key, item in value.items():
            if key == name:
                found.append(f"{path}.{key}")
            found += keys_named(name, item, f"{path}.{key}")
    elif isinstance(value, list):
        for index, item in enumerate(value):
            found += keys_named(name, item, f"{path}[{index}]")
    return found


# ---- requests ------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_openai_chat_bodies_pass_the_sdk_request_type(model_server):
    model_server.script(openai_text_answer("[response_text]A cat.[/response_text]"))
    settings = {"temperature": 0.2, "max_completion_tokens": 99}
    block = openai_agent(model_server, agent_ir(openai_model(settings)))
    await run(block, json.dumps(PARTS))

    model_server.script(
        sdk_wire.openai_sse(chunk(ChoiceDelta(tool_calls=[call_delta(0, "call_1", "tool_find_rooms", "")])),
                            chunk(ChoiceDelta(tool_calls=[call_delta(0, arguments=json.dumps(ROOMS_ARGS))])),
                            chunk(finish="tool_calls"), usage_chunk(9, 4)),
        openai_text_answer("Booked."))
    seen = []
    tools = with_tool(openai_agent(model_server, agent_ir(openai_model(), native=True, tools=[ROOMS_TOOL],
                                                          types=TYPES, output=OUTPUT)), "find_rooms", seen)
    await run(tools)
    assert seen == [ROOMS_ARGS]

    model_server.script(openai_text_answer('{"answer": "yes", "score": null}'))
    await run(openai_agent(model_server, agent_ir(openai_model(), native=True, output=OUTPUT)))

    multimodal, first_call, with_history, output_only = bodies(model_server)
    for body in bodies(model_server):
        sdk_wire.check_openai_chat(body)
    assert [part["type"] for part in multimodal["messages"][1]["content"]] == [
        "text", "image_url", "image_url", "text", "text"]
    # The OpenAI side of the declarations keeps the strict schemas: nullable optional types.
    parameters = first_call["tools"][0]["function"]["parameters"]
    assert parameters["properties"]["stars"] == {"type": ["integer", "null"], "enum": [3, 4, 5]}
    assert "response_format" not in first_call
    assert [m["role"] for m in with_history["messages"]] == ["system", "user", "assistant", "tool"]
    assert output_only["response_format"]["json_schema"]["name"] == "TolvaneOutput"


@pytest.mark.asyncio
async def test_openai_embedding_bodies_pass_the_sdk_request_type(model_server):
    model_server.script({"embeddings": [[0.5]]}, {"embeddings": [[0.5], [0.25]]})
    embedding = {"type": "openai", "modelName": "text-embed",
                 "config": {"type": "literal", "value": {"dimensions": 8, "encoding_format": "float"}}}
    default = {"model": openai_model(), "prompt": {"type": "literal", "value": "p"}, "embedding": embedding}
    agent = TolvaneNative(json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": default}]}))
    agent.set_openai_driver("sk-test", model_server.openai_base_url)
    await asyncio.wait_for(agent.embed("hello"), TIMEOUT)
    await asyncio.wait_for(agent.embed_batch(["one", "two"]), TIMEOUT)
    single, batch = bodies(model_server)
    for body in (single, batch):
        sdk_wire.check_openai_embeddings(body)
    assert (single["input"], batch["input"], batch["dimensions"]) == ("hello", ["one", "two"], 8)


@pytest.mark.asyncio
async def test_gemini_chat_bodies_pass_the_sdk_types_and_match_what_the_sdk_sends(model_server):
    config = {"temperature": 0.2, "maxOutputTokens": 256, "thinkingConfig": {"includeThoughts": True}}
    model_server.script(gemini_text_answer("[response_text]A cat.[/response_text]"))
    await run(gemini_agent(agent_ir(gemini_model(model_server, config=config))), json.dumps(PARTS))

    signature = b"\xfb\xff\xbf\x00sig"  # "+/+/" in standard Base64
    model_server.script(
        sdk_wire.gemini_sse(response(call_part("tool_find_rooms", ROOMS_ARGS, signature=signature)),
                            response(finish=STOP, usage=gemini_usage(9, 4))),
        gemini_text_answer('{"answer": "yes", "score": 2}'))
    seen = []
    ir = agent_ir(gemini_model(model_server, config=config), native=True, tools=[ROOMS_TOOL], types=TYPES,
                  output=OUTPUT)
    agent = with_tool(gemini_agent(ir), "find_rooms", seen)
    await run(agent)
    assert seen == [ROOMS_ARGS]

    ours = bodies(model_server)
    multimodal, first_call, with_history = ours
    for body in ours:
        assert_as_the_sdk_sends(model_server, body)
    parts = multimodal["contents"][0]["parts"]
    assert [next(iter(part)) for part in parts] == [
        "text", "file_data", "inline_data", "inline_data", "file_data"]
    # Gemini takes the strict schemas as JSON Schema, and the output as its own settings.
    (declaration,) = first_call["tools"][0]["functionDeclarations"]
    assert set(declaration) == {"name", "description", "parametersJsonSchema"}
    assert declaration["parametersJsonSchema"]["properties"]["stars"] == {
        "type": ["integer", "null"], "enum": [3, 4, 5]}
    generation = first_call["generationConfig"]
    assert (generation["responseMimeType"], generation["responseJsonSchema"]["properties"]["score"]) == (
        "application/json", {"type": ["integer", "null"], "enum": [1, 2, 3]})
    assert "responseFormat" not in generation
    call = model_parts(with_history)[0]
    assert base64.b64decode(call["thoughtSignature"]) == signature


def test_gemini_embedding_bodies_pass_the_sdk_types_and_match_what_the_sdk_sends(model_server):
    # The bodies the driver builds, pinned byte for byte by the C++ tests.
    with open(os.path.join(DATA, "gemini", "embed_requests.json"), encoding="utf-8") as f:
        golden = json.load(f)
    sdk_wire.check_gemini_embeddings(golden["single"])
    sdk_body = sdk_wire.gemini_sdk_embeddings(model_server, golden["batch"])
    assert sdk_wire.wire_form(golden["batch"]) == sdk_wire.wire_form(sdk_body)


def test_gemini_driver_golden_request_passes_the_sdk_types(model_server):
    with open(os.path.join(DATA, "gemini", "chat_request.json"), encoding="utf-8") as f:
        body = json.load(f)
    assert_as_the_sdk_sends(model_server, body)


OPENAI_BODY = {"model": "m", "messages": [{"role": "user", "content": "hi"}], "stream": True}
STRICT_PARAMETERS = {"type": "object", "properties": {"n": {"type": ["integer", "null"], "enum": [1, 2]}},
                     "required": ["n"], "additionalProperties": False}
GEMINI_BODY = {"contents": [{"role": "user", "parts": [{"text": "hi"}]}]}


@pytest.mark.parametrize("name, check, body", [
    ("unknown top-level key", sdk_wire.check_openai_chat, dict(OPENAI_BODY, thinking=True)),
    ("not streaming", sdk_wire.check_openai_chat, dict(OPENAI_BODY, stream=False)),
    ("unknown key in a tool call", sdk_wire.check_openai_chat, dict(OPENAI_BODY, messages=[
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"},
             "thought_signature": "s"}]}])),
    ("unknown key in a content part", sdk_wire.check_openai_chat, dict(OPENAI_BODY, messages=[
        {"role": "user", "content": [{"type": "text", "text": "hi", "cache": True}]}])),
    ("embedding option unknown", sdk_wire.check_openai_embeddings,
     {"model": "e", "input": "x", "taskType": "Q"}),
    ("the OpenAPI parameters with nullable types and integer enums", sdk_wire.check_gemini_chat,
     dict(GEMINI_BODY, tools=[{"functionDeclarations": [
         {"name": "f", "description": "", "parameters": STRICT_PARAMETERS}]}])),
    ("responseFormat", sdk_wire.check_gemini_chat, dict(GEMINI_BODY, generationConfig={
        "responseFormat": {"text": {"mimeType": "application/json", "schema": {"type": "object"}}}})),
    ("tools inside generationConfig", sdk_wire.check_gemini_chat,
     dict(GEMINI_BODY, generationConfig={"tools": []})),
    ("unknown request field", sdk_wire.check_gemini_chat, dict(GEMINI_BODY, responseFormat={})),
    ("signature inside functionCall", sdk_wire.check_gemini_chat, {"contents": [
        {"role": "model", "parts": [
            {"functionCall": {"name": "f", "args": {}, "thoughtSignature": "c2ln"}}]}]}),
    ("embedding setting unknown", sdk_wire.check_gemini_embeddings,
     {"model": "models/e", "content": {"parts": [{"text": "x"}]}, "dimensions": 8}),
])
def test_the_checks_refuse_what_the_services_refuse(name, check, body):
    with pytest.raises((pydantic.ValidationError, AssertionError)):
        check(body)


# ---- what each request ends with ------------------------------------------------------------------
# A request ends with what the model answers: the user's input, or the tool results. A trailing
# assistant message is taken by llama.cpp's server as the start of its answer and refused by
# Mistral; newer Gemini models refuse contents that end with a model turn.

def parallel_lookup_calls():
    return sdk_wire.openai_sse(
        chunk(ChoiceDelta(tool_calls=[call_delta(0, "call_a", "tool_lookup", '{"order_id": "A1"}'),
                                      call_delta(1, "call_b", "tool_lookup", '{"order_id": "B2"}')])),
        chunk(finish="tool_calls"), usage_chunk(9, 4))


@pytest.mark.asyncio
async def test_openai_requests_end_with_the_input_or_the_tool_results(model_server):
    model_server.script(openai_text_answer("[response_text]Hello.[/response_text]"))
    await run(openai_agent(model_server, agent_ir(openai_model())))
    model_server.script(parallel_lookup_calls(), openai_text_answer("Both shipped."),
                        openai_text_answer("C3 too."))
    agent = with_tool(openai_agent(model_server, agent_ir(openai_model(), native=True, tools=[LOOKUP_TOOL])),
                      "lookup", [], "shipped")
    await run(agent)
    await run(agent, "And C3?")

    block, first, with_results, next_input = bodies(model_server)
    for body in bodies(model_server):
        sdk_wire.check_openai_chat(body)
    assert block["messages"][-1] == first["messages"][-1] == {"role": "user", "content": "hi"}
    # The results end the request: no empty user message after them, no empty assistant message.
    assert [m["role"] for m in with_results["messages"]] == ["system", "user", "assistant", "tool", "tool"]
    assert [m["tool_call_id"] for m in with_results["messages"][-2:]] == ["call_a", "call_b"]
    # Later, the answer follows the results directly and the new input ends the request.
    assert [m["role"] for m in next_input["messages"]] == [
        "system", "user", "assistant", "tool", "tool", "assistant", "user"]
    assert next_input["messages"][-2:] == [{"role": "assistant", "content": "Both shipped."},
                                           {"role": "user", "content": "And C3?"}]


@pytest.mark.asyncio
async def test_gemini_requests_end_with_the_input_or_the_function_responses(model_server):
    model_server.script(gemini_text_answer("[response_text]Hello.[/response_text]"))
    await run(gemini_agent(agent_ir(gemini_model(model_server))))
    model_server.script(
        sdk_wire.gemini_sse(response(call_part("tool_lookup", {"order_id": "A1"}, id="fc-1", signature=b"s1"),
                                     call_part("tool_lookup", {"order_id": "B2"}, id="fc-2")),
                            response(finish=STOP, usage=gemini_usage(9, 4))),
        gemini_text_answer("Both shipped."), gemini_text_answer("C3 too."))
    agent = with_tool(gemini_agent(agent_ir(gemini_model(model_server), native=True, tools=[LOOKUP_TOOL])),
                      "lookup", [], "shipped")
    session = await run(agent)
    await run(agent, "And C3?")

    ours = bodies(model_server)
    block, first, with_results, next_input = ours
    for body in ours:
        assert_as_the_sdk_sends(model_server, body)
    assert block["contents"] == first["contents"] == [{"role": "user", "parts": [{"text": "hi"}]}]
    assert [c["role"] for c in with_results["contents"]] == ["user", "model", "user"]
    assert [next(iter(part)) for part in with_results["contents"][-1]["parts"]] == [
        "functionResponse", "functionResponse"]
    assert [c["role"] for c in next_input["contents"]] == ["user", "model", "user", "model", "user"]
    assert next_input["contents"][-2:] == [{"role": "model", "parts": [{"text": "Both shipped."}]},
                                           {"role": "user", "parts": [{"text": "And C3?"}]}]
    # The ids Gemini gave its calls are kept in the session and sent nowhere.
    assert [c["id"] for c in session["turns"][0]["nativeAssistantTurn"]["tool_calls"]] == ["fc-1", "fc-2"]
    assert [keys_named("id", body["contents"]) for body in ours] == [[]] * 4


# ---- streams -------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_openai_stream_with_split_and_interleaved_tool_calls(model_server):
    first = [chunk(ChoiceDelta(role="assistant", content="", refusal=None)),
             text_chunk("Checking "), text_chunk("both."),
             chunk(ChoiceDelta(tool_calls=[call_delta(0, "call_a", "tool_lookup", "")])),
             chunk(ChoiceDelta(tool_calls=[call_delta(1, "call_b", "tool_lookup", '{"order_')])),
             chunk(ChoiceDelta(tool_calls=[call_delta(0, arguments='{"order_id": "A1"')])),
             chunk(ChoiceDelta(tool_calls=[call_delta(1, arguments='id": "B2"}'),
                                           call_delta(0, arguments="}")])),
             chunk(finish="tool_calls"), usage_chunk(20, 9, cached=8, reasoning=3)]
    model_server.script(sdk_wire.openai_sse(*first), openai_text_answer("Both shipped."))
    seen = []
    agent = with_tool(openai_agent(model_server, agent_ir(openai_model(), native=True, tools=[LOOKUP_TOOL])),
                      "lookup", seen, "shipped")
    session = await run(agent)

    assert seen == [{"order_id": "A1"}, {"order_id": "B2"}]
    turn = session["turns"][0]
    assert turn["nativeAssistantTurn"]["text_content"] == "Checking both."
    assert [(c["id"], c["arguments"]) for c in turn["nativeAssistantTurn"]["tool_calls"]] == [
        ("call_a", {"order_id": "A1"}), ("call_b", {"order_id": "B2"})]
    assert all("thought_signature" not in c for c in turn["nativeAssistantTurn"]["tool_calls"])
    assert [r["call_id"] for r in turn["nativeToolResults"]] == ["call_a", "call_b"]
    usage = metadata(agent)["turns"][0]
    assert usage["finish_reason"] == "tool_calls"
    counts = usage["usage"]
    assert (counts["prompt_tokens"], counts["cached_tokens"], counts["reasoning_tokens"]) == (20, 8, 3)
    _, second = bodies(model_server)
    sdk_wire.check_openai_chat(second)
    assistant = next(m for m in second["messages"] if m["role"] == "assistant" and m.get("tool_calls"))
    assert [(c["id"], json.loads(c["function"]["arguments"])) for c in assistant["tool_calls"]] == [
        ("call_a", {"order_id": "A1"}), ("call_b", {"order_id": "B2"})]
    assert [m["tool_call_id"] for m in second["messages"] if m["role"] == "tool"] == ["call_a", "call_b"]
    assert session["turns"][-1]["model_response"] == "Both shipped."


@pytest.mark.asyncio
async def test_openai_refusal_is_the_answer(model_server):
    refusal = [chunk(ChoiceDelta(role="assistant", content=None, refusal="")),
               chunk(ChoiceDelta(refusal="I'm sorry, ")),
               chunk(ChoiceDelta(refusal="I can't help with that.")),
               chunk(finish="stop"), usage_chunk(5, 7)]
    model_server.script(*[sdk_wire.openai_sse(*refusal)] * 3)
    agent = openai_agent(model_server, agent_ir(openai_model()))
    session = await run(agent)
    # One paid call, and the model's words are the answer.
    assert len(model_server.requests) == 1
    assert session["turns"][0]["model_response"] == "I'm sorry, I can't help with that."


OPENAI_FINISH_REASONS = typing.get_args(typing.get_args(Choice.model_fields["finish_reason"].annotation)[0])
OUR_FINISH = {"stop": "stop", "length": "length", "tool_calls": "tool_calls",
              "content_filter": "content_filter"}


@pytest.mark.asyncio
@pytest.mark.parametrize("reason", OPENAI_FINISH_REASONS)
async def test_openai_finish_reasons(model_server, reason):
    model_server.script(openai_text_answer("[response_text]ok[/response_text]", finish=reason))
    agent = openai_agent(model_server, agent_ir(openai_model()))
    await run(agent)
    (turn,) = metadata(agent)["turns"]
    assert turn["finish_reason"] == OUR_FINISH.get(reason, {"other": reason})
    assert turn["usage"]["total_tokens"] == 7


@pytest.mark.asyncio
async def test_gemini_stream_with_thoughts_parallel_calls_and_signatures(model_server):
    signed = call_part("tool_lookup", {"order_id": "A1"}, id="fc-1", signature=b"\xfb\xef\xbe-first")
    first = [response(g.Part(text="Both orders need a look.", thought=True), g.Part(text="Checking both.")),
             response(signed, call_part("tool_lookup", {"order_id": "B2"}, id="fc-2")),
             response(finish=STOP, usage=gemini_usage(30, 12, thoughts=8, cached=16))]
    model_server.script(sdk_wire.gemini_sse(*first), gemini_text_answer("Both shipped."))
    seen = []
    model = gemini_model(model_server, config={"thinkingConfig": {"includeThoughts": True}})
    agent = with_tool(gemini_agent(agent_ir(model, native=True, tools=[LOOKUP_TOOL])), "lookup", seen,
                      "shipped")
    session = await run(agent)

    assert seen == [{"order_id": "A1"}, {"order_id": "B2"}]
    turn = session["turns"][0]
    assert turn["model_response"] == turn["nativeAssistantTurn"]["text_content"] == "Checking both."
    calls = turn["nativeAssistantTurn"]["tool_calls"]
    assert [(c["id"], c.get("thought_signature")) for c in calls] == [
        ("fc-1", served_signature(signed)), ("fc-2", None)]
    usage = metadata(agent)["turns"][0]["usage"]
    assert (usage["prompt_tokens"], usage["cached_tokens"], usage["reasoning_tokens"]) == (30, 16, 8)

    _, second = bodies(model_server)
    sdk_wire.check_gemini_chat(second)
    # The signature goes back on the part it came on, and only there; the ids Gemini gave stay
    # home (its generateContent refuses "id" in requests and pairs answers by order and name).
    parts = model_parts(second)
    assert parts[0] == {"text": "Checking both."}
    assert parts[1] == {"functionCall": {"name": "tool_lookup", "args": {"order_id": "A1"}},
                        "thoughtSignature": served_signature(signed)}
    assert parts[2] == {"functionCall": {"name": "tool_lookup", "args": {"order_id": "B2"}}}
    assert g.Part.model_validate_json(json.dumps(parts[1])).thought_signature == signed.thought_signature
    answers = [part["functionResponse"] for content in second["contents"] for part in content["parts"]
               if "functionResponse" in part]
    assert answers == [{"name": "tool_lookup", "response": {"output": "shipped"}}] * 2
    assert keys_named("id", second["contents"]) == []
    assert session["turns"][-1]["model_response"] == "Both shipped."


@pytest.mark.asyncio
async def test_gemini_thoughts_stay_out_of_the_protocol_parse(model_server):
    model_server.script(sdk_wire.gemini_sse(
        response(g.Part(text="Thinking. [response_text]draft[/response_text]", thought=True)),
        response(g.Part(text="[response_text]Answer.[/response_text]")),
        response(finish=STOP, usage=gemini_usage(4, 2, thoughts=5))))
    agent = gemini_agent(agent_ir(gemini_model(model_server)))
    partials = []
    agent.on_intent_partial(lambda kind, value, name: partials.append((kind, json.loads(value))))
    session = await run(agent)
    assert session["turns"][0]["model_response"] == "[response_text]Answer.[/response_text]"
    assert "draft" not in json.dumps(partials)


OUR_GEMINI_FINISH = {"STOP": "stop", "MAX_TOKENS": "length", "SAFETY": "content_filter",
                     "BLOCKLIST": "content_filter"}


@pytest.mark.asyncio
@pytest.mark.parametrize("reason", list(g.FinishReason), ids=lambda reason: reason.name)
async def test_gemini_finish_reasons(model_server, reason):
    model_server.script(gemini_text_answer("[response_text]ok[/response_text]", finish=reason))
    agent = gemini_agent(agent_ir(gemini_model(model_server)))
    await run(agent)
    (turn,) = metadata(agent)["turns"]
    assert turn["finish_reason"] == OUR_GEMINI_FINISH.get(reason.value, {"other": reason.value})
    assert turn["usage"]["total_tokens"] == 6


@pytest.mark.asyncio
async def test_gemini_native_run_with_optional_parameters_end_to_end(model_server):
    """Two sequential calls, each signed, then the answer: every request passes the SDK's types
    and matches what the SDK would send; each signature stays on its own call."""
    step_one = call_part("tool_find_rooms", ROOMS_ARGS, signature=b"one")
    step_two = call_part("tool_find_rooms", dict(ROOMS_ARGS, city="Bergen", stars=None), signature=b"two")
    model_server.script(
        sdk_wire.gemini_sse(response(step_one), response(finish=STOP, usage=gemini_usage(9, 3))),
        sdk_wire.gemini_sse(response(step_two), response(finish=STOP, usage=gemini_usage(12, 3))),
        gemini_text_answer("Booked in Bergen."))
    seen = []
    agent = with_tool(gemini_agent(agent_ir(gemini_model(model_server), native=True, tools=[ROOMS_TOOL],
                                            types=TYPES)), "find_rooms", seen, "no rooms")
    session = await run(agent)

    assert [args["city"] for args in seen] == ["Oslo", "Bergen"]
    assert session["turns"][-1]["model_response"] == "Booked in Bergen."
    requests = bodies(model_server)
    assert len(requests) == 3
    for body in requests:
        assert_as_the_sdk_sends(model_server, body)
    _, second, third = requests
    assert [p.get("thoughtSignature") for p in model_parts(second)] == [served_signature(step_one)]
    assert [[p.get("thoughtSignature") for p in model_parts(third, i)] for i in (0, 1)] == [
        [served_signature(step_one)], [served_signature(step_two)]]
    # Gemini gave these calls no ids: none is made up for them.
    assert all("id" not in p["functionCall"] for i in (0, 1) for p in model_parts(third, i))
    assert all("id" not in part["functionResponse"] for content in third["contents"]
               for part in content["parts"] if "functionResponse" in part)
