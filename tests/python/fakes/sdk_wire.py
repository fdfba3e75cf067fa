"""The providers' own SDKs as judges of what goes over the wire (test-only: needs the `openai`
and `google-genai` packages).

Requests: each `check_*` function validates one request body (parsed JSON) with the SDK's
request types, unknown keys refused at every depth, and raises pydantic's ValidationError or an
AssertionError naming what is wrong. Gemini's are read in JSON mode, as the service reads them,
so that Base64 fields are decoded.
    check_openai_chat(body)         CompletionCreateParamsStreaming
    check_openai_embeddings(body)   EmbeddingCreateParams
    check_gemini_chat(body)         the request's top-level fields, then Content for the system
                                    instruction and each content, Tool for each tool, and both
                                    GenerationConfig (the REST field) and GenerateContentConfig
                                    for "generationConfig"
    check_gemini_embeddings(body)   each request: its model, Content, and EmbedContentConfig for
                                    the other keys
`gemini_sdk_body(server, body)` and `gemini_sdk_embeddings(server, body)` send the validated
objects through google-genai's own client to the loopback server and return the body the SDK
wrote; `wire_form(body)` is a Gemini body as the service reads it, for comparing two bodies
field by field whatever the spelling of the field names (the service reads snake_case and
camelCase alike) and the Base64 alphabet of the bytes.

Streams: `openai_sse(*chunks)` and `gemini_sse(*responses)` turn SDK response objects into a
scripted response of the loopback server, serialised as the services do: OpenAI's chunks as
"data: {json}" events with explicit nulls and a final "data: [DONE]", Gemini's responses as
camelCase "data: {json}" events ended by CR LF, bytes in standard Base64.
"""

from __future__ import annotations

import base64
import json
import re
import typing

import pydantic
from google import genai
from google.genai import types as gemini_types
from openai.types import EmbeddingCreateParams
from openai.types.chat.completion_create_params import CompletionCreateParamsStreaming
from typing_extensions import is_typeddict

# ---- OpenAI: TypedDicts checked with unknown keys refused -------------------------------------


def _typeddicts(hint, found):
    if is_typeddict(hint):
        if hint not in found:
            found.add(hint)
            for inner in typing.get_type_hints(hint, include_extras=True).values():
                _typeddicts(inner, found)
        return
    for arg in typing.get_args(hint):
        _typeddicts(arg, found)


_UNSET = object()


def _strict_adapter(typed_dict):
    """A TypeAdapter that refuses unknown keys in `typed_dict` and every TypedDict it holds.

    The SDK's TypedDicts accept extra keys; pydantic reads a TypedDict's config from its
    `__pydantic_config__`, so that is set on each while the adapter's schema is built, then put
    back as it was."""
    found = set()
    _typeddicts(typed_dict, found)
    saved = {cls: cls.__dict__.get("__pydantic_config__", _UNSET) for cls in found}
    try:
        for cls in found:
            cls.__pydantic_config__ = pydantic.ConfigDict(extra="forbid")
        adapter = pydantic.TypeAdapter(typed_dict)
        assert adapter.core_schema  # built now, while the configs stand
    finally:
        for cls, config in saved.items():
            if config is _UNSET:
                del cls.__pydantic_config__
            else:
                cls.__pydantic_config__ = config
    return adapter


def _consume(value):
    """The validated value with every lazily checked iterable read: the SDK types messages and
    content parts as Iterable, which pydantic checks only while they are iterated."""
    if isinstance(value, dict):
        return {key: _consume(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_consume(item) for item in value]
    if hasattr(value, "__next__"):
        return [_consume(item) for item in value]
    return value


_OPENAI_CHAT = _strict_adapter(CompletionCreateParamsStreaming)
_OPENAI_EMBEDDINGS = _strict_adapter(EmbeddingCreateParams)


# Python mode: in JSON mode pydantic takes a text for the Iterable branch of
# `Union[str, Iterable[part]]` and fails on its characters.
def check_openai_chat(body):
    return _consume(_OPENAI_CHAT.validate_python(body))


def check_openai_embeddings(body):
    return _consume(_OPENAI_EMBEDDINGS.validate_python(body))


# ---- Gemini: pydantic models that forbid unknown keys ------------------------------------------

# The fields of a generateContent request (REST names); the SDK's GenerateContentConfig takes
# several of them, but only these stand at the top of the body.
GEMINI_REQUEST_FIELDS = {"contents", "tools", "toolConfig", "safetySettings", "systemInstruction",
                         "generationConfig", "cachedContent"}


def camel(name):
    return re.sub(r"_([a-z0-9])", lambda m: m.group(1).upper(), name)


def _model(cls, value):
    assert cls.model_config.get("extra") == "forbid", f"{cls.__name__} accepts unknown keys"
    try:
        return cls.model_validate_json(json.dumps(value))
    except pydantic.ValidationError:
        raise
    except Exception as refusal:
        # Some pydantic versions let a validator's own failure through unwrapped (an enum that
        # cannot take a list, say): a refusal all the same.
        raise AssertionError(f"{cls.__name__} refused the value: {refusal!r}") from refusal


def check_gemini_chat(body):
    unknown = {key for key in body if camel(key) not in GEMINI_REQUEST_FIELDS}
    assert not unknown, f"not generateContent request fields: {sorted(unknown)}"
    checked = {"contents": [_model(gemini_types.Content, c) for c in body["contents"]]}
    if "system_instruction" in body:
        checked["system_instruction"] = _model(gemini_types.Content, body["system_instruction"])
    if "tools" in body:
        checked["tools"] = [_model(gemini_types.Tool, tool) for tool in body["tools"]]
    if "generationConfig" in body:
        _model(gemini_types.GenerationConfig, body["generationConfig"])
        checked["config"] = _model(gemini_types.GenerateContentConfig, body["generationConfig"])
    return checked


def check_gemini_embeddings(body):
    requests = body["requests"] if "requests" in body else [body]
    checked = []
    for request in requests:
        assert isinstance(request.get("model"), str) and request["model"].startswith("models/")
        settings = {key: value for key, value in request.items() if key not in ("model", "content")}
        checked.append((request["model"], _model(gemini_types.Content, request["content"]),
                        _model(gemini_types.EmbedContentConfig, settings)))
    return checked


def _client(server):
    return genai.Client(api_key="sdk-key", http_options=gemini_types.HttpOptions(
        base_url=server.url, api_version="v1beta"))


def gemini_sdk_body(server, body, model="sdk-model"):
    """The body google-genai sends for what `body` asks (the checked objects of
    `check_gemini_chat`, sent through the SDK's own client)."""
    checked = check_gemini_chat(body)
    config = checked.get("config") or gemini_types.GenerateContentConfig()
    config = config.model_copy(update={"tools": checked.get("tools"),
                                       "system_instruction": checked.get("system_instruction")})
    server.script({"gemini": {"text": ["ok"], "finish_reason": "STOP"}})
    with _client(server) as client:
        for _ in client.models.generate_content_stream(model=model, contents=checked["contents"],
                                                       config=config):
            pass
    sent = server.requests[-1]["json"]
    if sent.get("generationConfig") == {}:  # the SDK's way of sending no settings
        del sent["generationConfig"]
    return sent


def gemini_sdk_embeddings(server, body):
    """The batch body google-genai sends for the texts and settings of `body` (one model and one
    set of settings for every text, as our requests have)."""
    checked = check_gemini_embeddings(body)
    model, _, config = checked[0]
    assert all((m, c) == (model, config) for m, _, c in checked)
    server.script({"embeddings": [[0.5]] * len(checked)})
    with _client(server) as client:
        client.models.embed_content(model=model.removeprefix("models/"),
                                    contents=[content for _, content, _ in checked], config=config)
    return server.requests[-1]["json"]


# Values that are data, not request fields: their keys are compared as they are.
_OPAQUE = {"args", "response", "parametersJsonSchema", "responseJsonSchema"}
# Bytes fields, written in Base64 with either alphabet (the service reads both).
_BYTES = {"thoughtSignature", "data"}


def wire_form(value):
    """A Gemini body with every field name in camelCase and bytes decoded, data left alone."""
    if isinstance(value, list):
        return [wire_form(item) for item in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, item in value.items():
        name = camel(key)
        if name in _BYTES and isinstance(item, str):
            out[name] = base64.b64decode(item.translate(str.maketrans("-_", "+/")), validate=True)
        else:
            out[name] = item if name in _OPAQUE else wire_form(item)
    return out


# ---- streams -----------------------------------------------------------------------------------


def openai_sse(*chunks):
    """OpenAI sends every field it has, nulls included (what the SDK's objects were given)."""
    return {"sse": [chunk.model_dump_json(exclude_unset=True) for chunk in chunks]}


def gemini_json(model):
    """A google-genai object as the service writes it: camelCase names, no nulls, and bytes in
    standard Base64 (the SDK's own writer uses the URL-safe alphabet)."""
    value = model.model_dump(by_alias=True, exclude_none=True)
    return json.dumps(value, default=lambda raw: base64.b64encode(raw).decode("ascii"))


def gemini_sse(*responses):
    events = ["data: " + gemini_json(response) + "\r\n\r\n" for response in responses]
    return {"steps": [{"write": event} for event in events]}
