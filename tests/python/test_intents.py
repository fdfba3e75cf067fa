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
