import sys
from pathlib import Path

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

