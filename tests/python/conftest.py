import ctypes
import sys
from pathlib import Path

import _tolvane_sdk
import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fakes.model_server import ServerThread  # noqa: E402


@pytest.fixture
def model_server():
    """A scripted model server on 127.0.0.1 speaking the OpenAI-compatible and Gemini protocols
    (see fakes/model_server.py).

    `model_server.url` is its root URL, `model_server.script(...)` queues responses,
    `model_server.requests` lists what it received, `wait_for_event` and `release` follow held
    streams.
    """
    server = ServerThread()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def await_hook():
    """Calls one callback adapter of the module the way the engine does.

    No engine path reaches the middleware, intent, sub-engine and tool adapters before the run
    loop and intent execution exist, so the module carries a test entry, reached with ctypes (it
    is no attribute of the module), that builds the adapter from a Python callable and calls it:
    the awaited kinds on a task of the runtime, returning an awaitable of the answer; "tool"
    synchronously, returning ("ok", result JSON) or ("error", text).
    """
    library = ctypes.PyDLL(_tolvane_sdk.__file__)
    hook = library.tolvane_testing_await_hook
    hook.argtypes = [ctypes.py_object] * 3
    hook.restype = ctypes.py_object
    return lambda kind, callback, *args: hook(kind, callback, args)
