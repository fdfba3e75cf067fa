"""Shared pieces of the Python benchmarks: the loopback model server in a process of its own (so
the measured process holds only the client), and samples of this process's threads and memory."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVER = ROOT / "tests" / "python" / "fakes" / "model_server.py"

# An agent with one tool, `lookup(order_id)`, answering with the block protocol.
LOOKUP_IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "You help."}}}],
    "tools": [{"name": "lookup", "params": {"order_id": {"type": "string", "optional": False}},
               "returns": "string"}],
})


class LoopbackServer:
    """`python3 model_server.py` with a script, stopped when the benchmark ends."""

    def __init__(self, responses, default=None, max_requests=100000, idle_timeout=60):
        self._dir = tempfile.TemporaryDirectory()
        script = Path(self._dir.name) / "script.json"
        document = {"responses": responses}
        if default is not None:
            document["default"] = default
        script.write_text(json.dumps(document))
        port_file = Path(self._dir.name) / "port"
        self._process = subprocess.Popen(
            [sys.executable, str(SERVER), "--script", str(script), "--port-file", str(port_file),
             "--exit-on-stdin-eof", "--idle-timeout", str(idle_timeout), "--lifetime", "1800",
             "--max-requests", str(max_requests)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not port_file.exists():
            if time.monotonic() > deadline or self._process.poll() is not None:
                raise RuntimeError("the loopback model server did not start")
            time.sleep(0.02)
        self.url = f"http://127.0.0.1:{port_file.read_text()}"

    def close(self):
        self._process.stdin.close()
        self._process.wait(20)
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def status(field):
    """A field of /proc/self/status as an integer (kB for memory fields)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class ThreadSampler:
    """The largest thread count of this process seen while it runs, sampled every few ms."""

    def __init__(self, interval=0.002):
        self.peak = status("Threads")
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(self._interval):
            self.peak = max(self.peak, status("Threads"))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def cpu_seconds():
    """CPU time of the whole process, every thread included."""
    return time.process_time()


def print_row(*cells):
    print("  ".join(str(cell) for cell in cells), flush=True)
