import asyncio
import sys
from pathlib import Path

import pytest
import pytest_asyncio

sys.path.insert(0, str(Path(__file__).parent))

import task_factories  # noqa: E402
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


@pytest_asyncio.fixture(params=task_factories.rows())
async def task_factory(request):
    """The test's loop makes its tasks, the module's callback tasks among them, with each task
    factory in turn (task_factories.py); yields the factory (None: the default)."""
    loop = asyncio.get_running_loop()
    loop.set_task_factory(request.param)
    try:
        yield request.param
    finally:
        loop.set_task_factory(None)
