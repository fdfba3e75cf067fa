"""A Python tool as the engine calls it: queued from a turn's text, run by process_intents, its
answer or its failure told to the on_intent handler."""

import asyncio
import json

import pytest
from _tolvane_sdk import TolvaneNative

from agents import TOOLS_IR

TIMEOUT = 20


def returning(value):
    return lambda arguments: value


def raising(error):
    def tool(arguments):
        raise error
    return tool


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


async def async_tool(arguments):
    raise AssertionError("the body of an asynchronous tool never runs")


async def call_tool(tool, arguments_yaml="query: x\n"):
    """Registers `tool` as "search", runs one call of it, and returns ("ok", the result as compact
    JSON) or ("error", the failure's text), read from what the on_intent handler was told."""
    agent = TolvaneNative(TOOLS_IR)
    agent.register_tool("search", tool)
    told = []

    async def handler(name, value, agent_name):
        told.append((name, value))

    agent.on_intent(handler)
    agent.write_chunk(f"[tool_call: search]\n{arguments_yaml}[/tool_call]")
    assert agent.end_stream() == "null"
    await asyncio.wait_for(agent.process_intents(), TIMEOUT)
    names = [name for name, _ in told]
    arguments = json.dumps(json.loads(told[0][1])["args"], separators=(",", ":"))
    (result,) = [value for name, value in told if name == "tool_result"]
    errors = [json.loads(value) for name, value in told if name == "tool_error"]
    if errors:
        assert names == ["tool_call", "tool_error", "tool_result"]
        assert errors == [{"tool": "search", "message": errors[0]["message"]}]
        assert json.loads(result)["result"] == {"error": errors[0]["message"]}
        return "error", errors[0]["message"]
    assert names == ["tool_call", "tool_result"]
    # The handler is given compact JSON: the result is the tail of it.
    prefix = '{"name":"search","args":' + arguments + ',"result":'
    assert result.startswith(prefix) and result.endswith("}")
    return "ok", result[len(prefix):-1]


TOOL_OUTCOMES = [
    ("json text of a dict", returning(json.dumps({"a": [1, 2]})), ("ok", '{"a":[1,2]}')),
    ("blanks around", returning(' \n {"a": 1}\n '), ("ok", '{"a":1}')),
    ("str subclass", returning(type("Text", (str,), {})("[true]")), ("ok", "[true]")),
    ("two values", returning("1 2"), ("error", "trailing characters at line 1 column 3")),
    ("plain text", returning("hello"), ("error", "expected value at line 1 column 1")),
    ("a dict", returning({"a": 1}), ("error", "TypeError: 'dict' object is not an instance of 'str'")),
    ("None", returning(None), ("error", "TypeError: 'None' is not an instance of 'str'")),
    ("raises with text", raising(ValueError("bad input")), ("error", "ValueError: bad input")),
    ("raises without text", raising(KeyError()), ("error", "KeyError: ")),
    ("str() fails", raising(BadStr()), ("error", "BadStr: <exception str() failed>")),
    ("not callable", 7, ("error", "TypeError: 'int' object is not callable")),
    ("surrogate", returning('"\ud800"'), ("error", "UnicodeEncodeError: 'utf-8' codec can't encode character "
                                          "'\\ud800' in position 1: surrogates not allowed")),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("tool", "outcome"), [row[1:] for row in TOOL_OUTCOMES],
                         ids=[row[0] for row in TOOL_OUTCOMES])
async def test_tool_outcomes(tool, outcome):
    assert await call_tool(tool) == outcome


@pytest.mark.asyncio
async def test_tool_receives_its_arguments_as_compact_json():
    received = []
    await call_tool(lambda arguments: received.append(arguments) or "null", "b: 1\na:\n  c: [1.5]\n")
    assert received == ['{"b":1,"a":{"c":[1.5]}}']


@pytest.mark.asyncio
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
async def test_an_async_tool_fails_and_its_body_never_runs():
    assert await call_tool(async_tool) == (
        "error", "TypeError: 'coroutine' object is not an instance of 'str'")
