"""Runs against a real OpenAI-compatible server rather than our loopback fake: LitServe's OpenAI
spec in front of a scripted model (fakes/litserve_app.py), on 127.0.0.1, one server for the
module. LitServe closes every stream with "stop", also after a tool call."""

import asyncio
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("litserve")

from _tolvane_sdk import TolvaneNative  # noqa: E402

TIMEOUT = 20
START_TIMEOUT = 60
APP = os.path.join(os.path.dirname(__file__), "fakes", "litserve_app.py")
LOOKUP_TOOL = {"name": "lookup", "description": "Finds an order.",
               "params": {"order_id": {"type": "string", "optional": False}}, "returns": "string"}
OUTPUT = {"properties": {"answer": {"type": "string", "optional": False}}}


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _healthy(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    try:
        connection.request("GET", "/health")
        return connection.getresponse().status == 200
    except OSError:
        return False
    finally:
        connection.close()


def _stop(process):
    # The server and its worker processes form one process group of their own.
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(10)
    except ProcessLookupError:
        return
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(10)


def _start(log):
    """The server process and its port, once its health check answers; None when it exited first
    (another process took the port between the probe and the server's bind)."""
    port = _free_port()
    process = subprocess.Popen([sys.executable, APP, str(port)], stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return None
        if _healthy(port):
            return process, port
        time.sleep(0.1)  # readiness is polled, within the deadline
    _stop(process)
    raise RuntimeError("the LitServe server did not become ready")


@pytest.fixture(scope="module")
def litserve_url(tmp_path_factory):
    log_path = tmp_path_factory.mktemp("litserve") / "server.log"
    with open(log_path, "wb") as log:
        for _ in range(3):
            started = _start(log)
            if started is not None:
                break
        else:
            raise RuntimeError("the LitServe server exited at start:\n" + log_path.read_text())
        process, port = started
        try:
            yield f"http://127.0.0.1:{port}/v1"
        finally:
            _stop(process)


def agent(url, native=False, config=None, **extra):
    model = {"type": "openai", "modelName": "scripted"}
    if config:
        model["config"] = {"type": "literal", "value": config}
    default = {"model": model, "prompt": {"type": "literal", "value": "You are terse."}}
    if native:
        default["toolProtocol"] = "native"
    ir = dict({"name": "agent", "modelConfig": [{"defaultConfig": default}]}, **extra)
    native_agent = TolvaneNative(json.dumps(ir))
    native_agent.set_openai_driver("sk-test", url)
    return native_agent


async def run(native_agent, text="hi"):
    return json.loads(await asyncio.wait_for(native_agent.run(text, None), TIMEOUT))


@pytest.mark.asyncio
async def test_streamed_answer(litserve_url):
    # The counts come on the finish chunk, after "usage": null on every chunk before it.
    native_agent = agent(litserve_url)
    session = await run(native_agent)
    (turn,) = session["turns"]
    assert turn["model_response"] == "[response_text]Hello from LitServe[/response_text]"
    assert json.loads(native_agent.get_metadata())["aggregate"] == {
        "prompt_tokens": 4, "completion_tokens": 3, "total_tokens": 7, "reasoning_tokens": 0,
        "cached_tokens": 0}


@pytest.mark.asyncio
async def test_native_tool_call_closed_by_stop(litserve_url):
    seen = []
    native_agent = agent(litserve_url, native=True, tools=[LOOKUP_TOOL])

    def lookup(arguments):
        seen.append(json.loads(arguments))
        return json.dumps("in transit")
    native_agent.register_tool("lookup", lookup)
    session = await run(native_agent)
    assert seen == [{"order_id": "A1"}]
    first, *rest = session["turns"]
    assert [(c["id"], c["arguments"]) for c in first["nativeAssistantTurn"]["tool_calls"]] == [
        ("call_ls_1", {"order_id": "A1"})]
    assert [r["call_id"] for r in first["nativeToolResults"]] == ["call_ls_1"]
    assert session["turns"][-1]["model_response"] == 'Shipped: "in transit"'
    # One call, then one answer: no empty turns asked again.
    assert len(rest) == 1
    assert [turn["finish_reason"] for turn in json.loads(native_agent.get_metadata())["turns"]] == [
        "stop", "stop"]


@pytest.mark.asyncio
async def test_structured_output(litserve_url):
    # The scripted model answers {"answer": "yes"} only to a request with a JSON-schema format.
    native_agent = agent(litserve_url, native=True, output=OUTPUT)
    intents = []

    async def on_intent(name, value, agent_name):
        intents.append((name, json.loads(value)))
    native_agent.on_intent(on_intent)
    session = await run(native_agent)
    (turn,) = session["turns"]
    assert json.loads(turn["model_response"]) == {"answer": "yes"}
    assert [(name, value.get("response")) for name, value in intents] == [
        ("response_schema", {"answer": "yes"})]


@pytest.mark.asyncio
async def test_error_status_reaches_the_caller(litserve_url):
    # The server's request validation refuses a temperature that is no number.
    with pytest.raises(RuntimeError) as caught:
        await run(agent(litserve_url, config={"temperature": "hot"}))
    prefix = "Driver error: OpenAI API error (422 Unprocessable Entity): "
    message = str(caught.value)
    assert message.startswith(prefix)
    assert [d["loc"] for d in json.loads(message[len(prefix):])["detail"]] == [["body", "temperature"]]

