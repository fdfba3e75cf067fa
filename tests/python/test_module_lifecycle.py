import os
import subprocess
import sys

from agents import MINIMAL_IR, embedding_ir


def run_python(code, **env):
    return subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", code],
                          capture_output=True, text=True, timeout=60, env={**os.environ, **env})


def timing_lines(stderr):
    return [line.split(" +")[1].split("ms ", 1)[1] for line in stderr.splitlines()
            if line.startswith("[tolvane][timing][native] native.bridge.new +")]


def test_construction_timing_lines():
    code = f"""
from _tolvane_sdk import TolvaneNative
TolvaneNative({MINIMAL_IR!r})
try:
    TolvaneNative("not json")
except ValueError:
    pass
"""
    done = run_python(code, TOLVANE_DEBUG_TIMING="1")
    assert done.returncode == 0, done.stderr
    assert timing_lines(done.stderr) == [
        "start", "parsed ir", "constructed engine", "loaded shared runtime", "start"]
    quiet = run_python(code, TOLVANE_DEBUG_TIMING="True")
    assert quiet.returncode == 0 and quiet.stderr == ""


def test_interpreter_exits_cleanly_with_work_in_flight():
    # Tasks still running when the loop closes and the interpreter shuts down: their outcomes
    # are dropped, and nothing calls into Python once shutdown has begun.
    code = f"""
import asyncio
from _tolvane_sdk import TolvaneNative

agent = TolvaneNative({embedding_ir()!r})
agent.set_openai_driver("k", "http://127.0.0.1:9/v1")

async def main():
    for _ in range(50):
        agent.embed("x")
        agent.process_intents()
    agent.on_intent_partial(lambda *event: None)
    agent.write_chunk("[response_text]bye")

asyncio.run(main())
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert "Fatal" not in done.stderr
