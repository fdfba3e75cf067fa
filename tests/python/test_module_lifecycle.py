import os
import subprocess
import sys
import textwrap

import pytest

from agents import MINIMAL_IR, embedding_ir
from interpreters import interpreters, module_directory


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


# Imports the module in a subinterpreter that shares the main interpreter's lock (the kind 3.11
# makes; 3.12 and later make one with a lock of its own unless asked, and refuse there themselves
# the modules that do not declare support), after importing it in the main interpreter or not.
# Prints what the import raised (or "imported"), then whether the main interpreter still makes
# objects.
SUBINTERPRETER_PROGRAM = textwrap.dedent("""
    import sys
    try:
        import _interpreters as interpreters  # 3.13 and later
        shared = lambda: interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters
        shared = lambda: interpreters.create(**({"isolated": False} if sys.version_info >= (3, 12) else {}))
    if sys.argv[1] == "imported first":
        import _tolvane_sdk
    sub = shared()
    try:
        failure = interpreters.run_string(sub, "import _tolvane_sdk")
    except Exception as error:
        failure = f"{type(error).__name__}: {error}"
    print("imported" if failure is None else getattr(failure, "formatted", failure), flush=True)
    from _tolvane_sdk import TolvaneNative
    TolvaneNative('{"name": "agent"}')
    print("the main interpreter makes objects")
""")


@pytest.mark.timeout(150)
@pytest.mark.parametrize("order", ["imported first", "not imported"])
@pytest.mark.parametrize("version", sorted(interpreters()))
def test_importing_in_a_subinterpreter_fails_at_once(version, order):
    # The module keeps process-wide state of one interpreter: another one is refused at its import.
    with module_directory() as directory:
        try:
            done = subprocess.run([interpreters()[version], "-c", SUBINTERPRETER_PROGRAM, order],
                                  capture_output=True, text=True, timeout=60,
                                  env={**os.environ, "PYTHONPATH": directory})
        except subprocess.TimeoutExpired:
            pytest.fail("the import in the subinterpreter hung")
    assert done.returncode == 0, done.stderr[-3000:]
    refusal, made = done.stdout.splitlines()
    assert "ImportError" in refusal, refusal
    assert made == "the main interpreter makes objects"
