import gc
import json
import weakref

import pytest
from _tolvane_sdk import TolvaneNative

from agents import HELPERS_IR, MINIMAL_IR, TOOLS_IR

METHODS = [
    ("set_gemini_driver", ["api_key"]),
    ("set_groq_driver", ["api_key"]),
    ("set_openai_driver", ["api_key", "base_url"]),
    ("set_custom_driver", ["id", "api_key", "base_url"]),
    ("set_context", ["context_json"]),
    ("get_tool_names", []),
    ("get_tool_schemas", []),
    ("get_metadata", []),
    ("export_session", []),
    ("import_session", ["json"]),
    ("clear_session", []),
    ("generate_prompt", ["helper_name"]),
    ("write_chunk", ["chunk"]),
    ("end_stream", []),
    ("clear_listeners", []),
    ("run", ["input", "initial_stack_json"]),
    ("process_intents", []),
    ("embed", ["text"]),
    ("embed_batch", ["texts"]),
    ("register_tool", ["name", "callback"]),
    ("on_intent", ["callback"]),
    ("on_sub_engine_start", ["callback"]),
    ("on_sub_engine_complete", ["callback"]),
    ("on_middleware_event", ["callback"]),
    ("on_intent_partial", ["callback"]),
]


def test_methods_in_order_with_text_signatures_and_no_other_docs():
    names = [name for name in TolvaneNative.__dict__ if not name.startswith("__")]
    assert names == [name for name, _ in METHODS]
    for name, params in METHODS:
        method = getattr(TolvaneNative, name)
        assert method.__text_signature__ == "(" + ", ".join(["$self"] + params) + ")", name
        assert method.__doc__ is None, name


def test_instances_are_final_and_slotted():
    agent = TolvaneNative(MINIMAL_IR)
    for attribute in ("extra", "run"):
        with pytest.raises(AttributeError):
            setattr(agent, attribute, 1)
    assert not hasattr(agent, "__dict__")
    with pytest.raises(TypeError):
        class Sub(TolvaneNative):
            pass
    assert not hasattr(agent, "__weakref__")


# Every argument error is a TypeError raised before anything else happens.
ARGUMENT_ERRORS = [
    ("run", (), {}, "TolvaneNative.run() missing 2 required positional arguments: 'input' and 'initial_stack_json'"),
    ("run", ("x",), {}, "TolvaneNative.run() missing 1 required positional argument: 'initial_stack_json'"),
    ("set_custom_driver", (), {}, "TolvaneNative.set_custom_driver() missing 3 required positional arguments: 'id', 'api_key', and 'base_url'"),
    ("set_custom_driver", ("id",), {"base_url": "u"}, "TolvaneNative.set_custom_driver() missing 1 required positional argument: 'api_key'"),
    ("set_gemini_driver", ("a", "b"), {}, "TolvaneNative.set_gemini_driver() takes 1 positional arguments but 2 were given"),
    ("run", ("a", "b", "c"), {}, "TolvaneNative.run() takes 2 positional arguments but 3 were given"),
    ("embed", (), {"txt": "a"}, "TolvaneNative.embed() got an unexpected keyword argument 'txt'"),
    ("write_chunk", ("a",), {"chunk": "b"}, "TolvaneNative.write_chunk() got multiple values for argument 'chunk'"),
    ("run", (1, None), {}, "argument 'input': 'int' object is not an instance of 'str'"),
    ("run", (None, b"[]"), {}, "argument 'initial_stack_json': 'bytes' object is not an instance of 'str'"),
    ("set_custom_driver", ("id", "key", None), {}, "argument 'base_url': 'None' is not an instance of 'str'"),
    ("set_context", (None,), {}, "argument 'context_json': 'None' is not an instance of 'str'"),
    ("import_session", ({},), {}, "argument 'json': 'dict' object is not an instance of 'str'"),
    ("register_tool", (3, print), {}, "argument 'name': 'int' object is not an instance of 'str'"),
    ("embed_batch", ("one text",), {}, "argument 'texts': Can't extract `str` to `Vec`"),
    ("embed_batch", (["a", 2],), {}, "argument 'texts': 'int' object is not an instance of 'str'"),
    ("embed_batch", ({"a"},), {}, "argument 'texts': 'set' object is not an instance of 'Sequence'"),
    ("embed_batch", (None,), {}, "argument 'texts': 'None' is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize(("method", "args", "kwargs", "message"), ARGUMENT_ERRORS,
                         ids=[f"{row[0]}-{i}" for i, row in enumerate(ARGUMENT_ERRORS)])
def test_argument_errors(method, args, kwargs, message):
    agent = TolvaneNative(MINIMAL_IR)
    with pytest.raises(TypeError) as caught:
        getattr(agent, method)(*args, **kwargs)
    assert str(caught.value) == message


def test_methods_without_parameters_refuse_any_argument():
    agent = TolvaneNative(MINIMAL_IR)
    with pytest.raises(TypeError):
        agent.get_metadata(1)
    with pytest.raises(TypeError):
        agent.end_stream(chunk="x")


def test_receiver_must_be_an_instance():
    with pytest.raises(TypeError):
        TolvaneNative.get_tool_names(object())


def test_keywords_none_and_any_callback_object_are_accepted():
    agent = TolvaneNative(MINIMAL_IR)
    assert agent.set_openai_driver(api_key="k", base_url=None) is None
    assert agent.set_custom_driver(id="gemini", api_key="k", base_url="http://127.0.0.1:9") is None
    assert agent.set_groq_driver("k") is None
    assert agent.set_gemini_driver("k") is None
    assert agent.register_tool("t", 5) is None
    assert agent.on_intent(None) is None
    assert agent.on_middleware_event(None) is None
    assert agent.on_sub_engine_start(None) is None
    assert agent.on_sub_engine_complete(None) is None


def test_tool_listings_follow_the_declarations():
    agent = TolvaneNative(TOOLS_IR)
    agent.register_tool("undeclared", lambda args: "null")
    assert agent.get_tool_names() == ["search", "ping"]
    assert agent.get_tool_schemas() == (
        '[{"name":"search","description":"Finds things.",'
        '"parameters":{"query":{"type":"string","optional":false},"limit":{"type":"int","optional":true}},'
        '"returns":{"type":"array","items":"string"}},'
        '{"name":"ping","description":null,"parameters":{},"returns":"string"}]')
    empty = TolvaneNative(MINIMAL_IR)
    assert empty.get_tool_names() == []
    assert empty.get_tool_schemas() == "[]"


def test_metadata_before_any_run():
    assert json.loads(TolvaneNative(MINIMAL_IR).get_metadata()) == {
        "aggregate": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0,
                      "reasoning_tokens": 0, "cached_tokens": 0},
        "turns": [],
    }


SESSION = {
    "systemPrompt": "an old prompt",
    "turns": [{"input": "hello", "model_response": "hi"}],
    "stack": ["agent", "writer"],
    "initialInput": "hello",
}


def test_session_import_export_regenerates_the_prompt_and_keeps_the_rest():
    agent = TolvaneNative(HELPERS_IR)
    assert agent.import_session(json.dumps(SESSION)) is None
    exported = json.loads(agent.export_session())
    assert exported["systemPrompt"] == agent.generate_prompt(None)
    assert exported["systemPrompt"].startswith("You are the root agent.")
    assert [turn["input"] for turn in exported["turns"]] == ["hello"]
    assert exported["stack"] == ["agent", "writer"]
    assert exported["initialInput"] == "hello"
    # The text round-trips unchanged.
    again = agent.export_session()
    agent.import_session(again)
    assert agent.export_session() == again

    agent.clear_session()
    cleared = json.loads(agent.export_session())
    assert cleared["turns"] == [] and cleared["stack"] == []


@pytest.mark.parametrize(("text", "message"), [
    ("{", "Serialization error: EOF while parsing an object at line 1 column 1"),
    ('{"turns": []}', "Serialization error: missing field `stack` at line 1 column 13"),
])
def test_bad_session_document_raises_and_keeps_the_session(text, message):
    agent = TolvaneNative(HELPERS_IR)
    agent.import_session(json.dumps(SESSION))
    before = agent.export_session()
    with pytest.raises(RuntimeError) as caught:
        agent.import_session(text)
    assert str(caught.value) == message
    assert agent.export_session() == before


def test_export_without_a_model_config_raises():
    with pytest.raises(RuntimeError) as caught:
        TolvaneNative(MINIMAL_IR).export_session()
    assert str(caught.value) == "Missing configuration: No model config"


def test_generate_prompt_for_the_agent_and_its_helpers():
    agent = TolvaneNative(HELPERS_IR)
    assert agent.generate_prompt(None).startswith("You are the root agent.\n\n")
    assert agent.generate_prompt(helper_name="writer").startswith("You write.\n\n")
    with pytest.raises(RuntimeError) as caught:
        agent.generate_prompt("nobody")
    assert str(caught.value) == "Unknown helper: nobody"


def context_of(agent):
    """The context as the model is shown it, through the exported binding cursor."""
    cursor = json.loads(agent.export_session()).get("bindingCursor")
    return cursor and cursor["input"]


def test_set_context_accepts_any_json_and_refuses_what_is_not():
    agent = TolvaneNative(HELPERS_IR)
    assert context_of(agent) is None
    agent.set_context('{"user": "ada"}')
    agent.set_context('[1, 2]')
    shown = context_of(agent)
    assert "ada" in shown and "[1,2]" in shown.replace(" ", "")
    with pytest.raises(ValueError) as caught:
        agent.set_context('{"user": "bob"')
    assert str(caught.value) == "Invalid context json: EOF while parsing an object at line 1 column 14"
    assert context_of(agent) == shown


def test_write_chunk_and_end_stream_feed_on_intent_partial():
    agent = TolvaneNative(MINIMAL_IR)
    seen = []
    agent.on_intent_partial(lambda kind, value, name: seen.append((kind, json.loads(value), name)))
    assert agent.write_chunk("[response_text]Hel") is None
    agent.write_chunk(chunk="lo")
    assert agent.end_stream() == "null"
    assert [(kind, value["text"], value["delta"], name) for kind, value, name in seen[:2]] == [
        ("response_text", "Hel", "Hel", "agent"),
        ("response_text", "Hello", "lo", "agent"),
    ]


# Long texts streamed in small pieces: the handler's writer escapes only what each payload
# gained, so escapes and characters of every width fall on the cuts between pieces.
STREAMED_TEXTS = [
    ("escapes", "".join(f'line {i}: "q" \\ \t\x01\x7f\n' for i in range(400))),
    ("wide characters", "".join(f"é✓😀 {i} " for i in range(900))),
]


@pytest.mark.parametrize("name, text", STREAMED_TEXTS, ids=[name for name, _ in STREAMED_TEXTS])
def test_streamed_payloads_are_compact_json_with_their_delta_last(name, text):
    agent = TolvaneNative(TOOLS_IR)
    seen = []
    agent.on_intent_partial(lambda kind, value, agent_name: seen.append((kind, value)))
    answer = f"[response_text]{text}[/response_text][tool_call: search]\nquery: {text[:3000]!r}\n"
    for at in range(0, len(answer), 7):
        agent.write_chunk(answer[at:at + 7])
    agent.end_stream()
    texts = [value for kind, value in seen if kind == "response_text"]
    calls = [value for kind, value in seen if kind == "tool_call"]
    assert len(texts) > 1000 and calls
    for value in texts + calls:
        parsed = json.loads(value)
        assert value == json.dumps(parsed, separators=(",", ":"), ensure_ascii=False)
    payloads = [json.loads(value) for value in texts]
    assert all(list(p) == ["partial", "complete", "mode", "segment", "text", "raw", "delta"]
               for p in payloads)
    assert all(p["raw"] == p["text"] and text.startswith(p["text"]) for p in payloads)
    assert "".join(p["delta"] for p in payloads) == payloads[-1]["text"] == text.strip()


def test_streamed_segments_one_after_another_each_get_their_own_text():
    # The handler keeps the string of the last escaped text to lengthen it: a second segment,
    # and the first again at the final pass, must not be written onto the other's text.
    agent = TolvaneNative(MINIMAL_IR)
    seen = []
    agent.on_intent_partial(lambda kind, value, name: seen.append(json.loads(value)))
    first, second = 'one "1" é ' * 300, "two\t✓ " * 300
    answer = f"[response_text]{first}[/response_text]\n[response_text]{second}[/response_text]"
    for at in range(0, len(answer), 11):
        agent.write_chunk(answer[at:at + 11])
    agent.end_stream()
    by_segment = {}
    for payload in seen:
        assert payload["raw"] == payload["text"]
        by_segment.setdefault(payload["segment"], []).append(payload)
    assert sorted(by_segment) == [0, 1]
    for payloads, text in zip(by_segment.values(), (first, second)):
        assert all(text.strip().startswith(p["text"]) for p in payloads)
        assert "".join(p["delta"] for p in payloads) == payloads[-1]["text"] == text.strip()


def test_a_failing_or_async_partial_handler_does_not_stop_the_stream():
    agent = TolvaneNative(MINIMAL_IR)
    calls = []

    def failing(kind, value, name):
        calls.append(kind)
        raise ValueError("ignored")

    agent.on_intent_partial(failing)
    agent.write_chunk("[response_text]a")
    agent.write_chunk("b")
    assert len(calls) == 2
    agent.on_intent_partial(5)  # not callable: fails at every call, silently
    agent.write_chunk("c")
    assert agent.end_stream() == "null"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_an_async_partial_handler_never_runs():
    agent = TolvaneNative(MINIMAL_IR)
    ran = []

    async def handler(kind, value, name):
        ran.append(kind)

    agent.on_intent_partial(handler)
    agent.write_chunk("[response_text]a")
    assert agent.end_stream() == "null"
    assert ran == []


def test_feeding_the_engine_from_its_own_partial_handler_raises():
    agent = TolvaneNative(MINIMAL_IR)
    other = TolvaneNative(MINIMAL_IR)
    errors = []

    def reenter(kind, value, name):
        for feed in (lambda: agent.write_chunk("x"), agent.end_stream):
            try:
                feed()
            except RuntimeError as error:
                errors.append(str(error))
        other.write_chunk("[response_text]fine")  # another engine is not blocked

    agent.on_intent_partial(reenter)
    agent.write_chunk("[response_text]go")
    assert errors == ["cannot feed the engine from inside its own on_intent_partial callback"] * 2


def test_clear_listeners_drops_the_partial_handler():
    agent = TolvaneNative(MINIMAL_IR)
    seen = []
    agent.on_intent_partial(lambda *event: seen.append(event))
    agent.clear_listeners()
    agent.write_chunk("[response_text]quiet")
    agent.end_stream()
    assert seen == []


REGISTRATIONS = [
    ("register_tool", lambda agent, callback: agent.register_tool("search", callback)),
    ("on_intent", lambda agent, callback: agent.on_intent(callback)),
    ("on_intent_partial", lambda agent, callback: agent.on_intent_partial(callback)),
    ("on_middleware_event", lambda agent, callback: agent.on_middleware_event(callback)),
    ("on_sub_engine_start", lambda agent, callback: agent.on_sub_engine_start(callback)),
    ("on_sub_engine_complete", lambda agent, callback: agent.on_sub_engine_complete(callback)),
]


def callable_and_its_weak_reference():
    def callback(*args):
        return None
    return callback, weakref.ref(callback)


@pytest.mark.parametrize("register", [r for _, r in REGISTRATIONS], ids=[n for n, _ in REGISTRATIONS])
def test_callables_are_released_when_replaced_and_when_the_object_goes(register):
    agent = TolvaneNative(TOOLS_IR)
    first, first_ref = callable_and_its_weak_reference()
    register(agent, first)
    del first
    assert first_ref() is not None
    second, second_ref = callable_and_its_weak_reference()
    register(agent, second)
    del second
    assert first_ref() is None  # gone when the call that replaced it returned
    assert second_ref() is not None
    del agent
    gc.collect()
    assert second_ref() is None  # gone with the object, before any other call into the module
