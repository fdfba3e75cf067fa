import json

import pytest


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


@pytest.mark.parametrize(("tool", "outcome"), [row[1:] for row in TOOL_OUTCOMES],
                         ids=[row[0] for row in TOOL_OUTCOMES])
def test_tool_outcomes(await_hook, tool, outcome):
    assert await_hook("tool", tool, '{"q": "x"}') == outcome


def test_tool_receives_its_arguments_as_compact_json(await_hook):
    received = []
    await_hook("tool", lambda arguments: received.append(arguments) or "null", '{"b": 1, "a": {"c": [1.5]}}')
    assert received == ['{"b":1,"a":{"c":[1.5]}}']


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_an_async_tool_fails_and_its_body_never_runs(await_hook):
    assert await_hook("tool", async_tool, "{}") == (
        "error", "TypeError: 'coroutine' object is not an instance of 'str'")
