"""Programs that return while the module still works for them must exit with status 0, every time.

The faults this guards against show only at interpreter exit and only under contention, so each
program runs many times, eight at once, on every CPython this machine has (3.11 to 3.13): 64 runs
find a failure that shows once in twenty exits with 96% odds.

The same programs run over HTTPS too, against the server with a self-signed certificate. There
the process's exit frees the TLS library's global state (its exit handler, which importing
Python's ssl module registers) while the module's threads may still be in a TLS handshake. A
small library loaded into each program keeps the process alive a little after the exit handlers,
as a slow exit handler of any other library would: what would be rare on an idle machine then
shows in most runs.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from interpreters import interpreters, module_directory

HERE = Path(__file__).parent
RUNS = 64
AT_ONCE = 8

# Each program gets the fake server's URL and a path prefix of its own, scripts its answers under
# that prefix, and returns in a different state of its runs.
PROGRAM_HEAD = textwrap.dedent("""
    import asyncio, json, sys, threading, time, urllib.request
    from _tolvane_sdk import TolvaneNative

    URL, PREFIX = sys.argv[1], sys.argv[2]

    def script(*responses):
        body = {"responses": [dict(r, path=PREFIX + "/v1/chat/completions") for r in responses]}
        request = urllib.request.Request(URL + "/__fake/script", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()

    def chat(*text, **more):
        return {"chat": dict({"text": list(text), "finish_reason": "stop"}, **more)}

    IR = json.dumps({
        "name": "ada",
        "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                           "prompt": {"type": "literal", "value": "Be brief."}}}],
        "tools": [{"name": "lookup", "params": {"q": {"type": "string", "optional": False}},
                   "returns": "string"}],
    })
    agent = TolvaneNative(IR)
    agent.set_openai_driver("k", URL + PREFIX + "/v1")
    TOOL_CALL = chat("[tool_call: lookup]\\n", "q: \\"x\\"\\n", "[/tool_call]")
""")

PROGRAMS = {
    # One run awaited to its end.
    "plain": """
        script(chat("[response_text]Hel", "lo[/response_text]"))
        async def main():
            await agent.run("hi", None)
        asyncio.run(main())
    """,
    # A tool call, then the answer; the tool has returned long before the program does.
    "tool": """
        script(TOOL_CALL, chat("[response_text]done[/response_text]"))
        agent.register_tool("lookup", lambda arguments: json.dumps("found"))
        async def main():
            await agent.run("hi", None)
        asyncio.run(main())
    """,
    # Asynchronous listeners the runtime awaits on the program's loop.
    "async_listeners": """
        script(chat("[response_text]Hel", "lo[/response_text]"))
        async def on_intent(name, value, agent_name):
            await asyncio.sleep(0)
            return None
        async def on_middleware_event(payload):
            await asyncio.sleep(0)
            return None
        agent.on_intent(on_intent)
        agent.on_middleware_event(on_middleware_event)
        async def main():
            await agent.run("hi", None)
        asyncio.run(main())
    """,
    # Returns while several runs stream to a partial listener and their streams stay open.
    "streaming": """
        script(*[chat(*["[response_text]"] + ["x" * 40] * 50, done=False,
                      then=[{"delay": 0.002}, {"hold": True}]) for _ in range(4)])
        started = threading.Event()
        def on_partial(kind, value, agent_name):
            started.set()
        agent.on_intent_partial(on_partial)
        async def main():
            runs = [agent.run("hi", None) for _ in range(4)]
            while not started.is_set():
                await asyncio.sleep(0.001)
        asyncio.run(main())
    """,
    # Returns while a tool runs on a thread of the module's.
    "tool_running": """
        script(TOOL_CALL)
        entered = threading.Event()
        def lookup(arguments):
            entered.set()
            time.sleep(0.05)
            return json.dumps("late")
        agent.register_tool("lookup", lookup)
        async def main():
            pending = agent.run("hi", None)
            while not entered.is_set():
                await asyncio.sleep(0.001)
        asyncio.run(main())
    """,
    # Returns while a plain-function hook blocks on a thread of the module's, and the run will
    # want its next hooks called there.
    "hook_running": """
        script(chat("[response_text]Hel", "lo[/response_text]"))
        entered = threading.Event()
        def on_middleware_event(payload):
            entered.set()
            time.sleep(0.05)
            return None
        agent.on_middleware_event(on_middleware_event)
        async def main():
            pending = agent.run("hi", None)
            while not entered.is_set():
                await asyncio.sleep(0.001)
        asyncio.run(main())
    """,
    # Returns while its runs start and stream: connections are still being made and read.
    "starting": """
        script(*[chat(*["[response_text]"] + ["x" * 40] * 50, done=False,
                      then=[{"delay": 0.002}, {"hold": True}]) for _ in range(48)])
        async def main():
            runs = [agent.run("hi", None) for _ in range(48)]
            await asyncio.sleep(0.005 * (int(PREFIX.rsplit("-", 1)[1]) % 10))
        asyncio.run(main())
    """,
    # Returns while the module's blocking threads keep their Python thread states, idle after
    # runs at once on several objects, with what their callbacks left in a threading.local.
    "kept_thread_states": """
        answer = dict(chat("[response_text]done[/response_text]"), match="found")
        script(*[TOOL_CALL] * 4, *[answer] * 4)
        local = threading.local()
        def counted():
            local.calls = getattr(local, "calls", 0) + 1
            local.kept = [local.calls] * 1000
        def lookup(arguments):
            counted()
            return json.dumps("found")
        agents = [agent] + [TolvaneNative(IR) for _ in range(3)]
        for each in agents:
            each.set_openai_driver("k", URL + PREFIX + "/v1")
            each.register_tool("lookup", lookup)
            each.on_middleware_event(lambda payload: counted())
        async def main():
            await asyncio.gather(*(each.run("hi", None) for each in agents))
        asyncio.run(main())
    """,
    # Returns at once after calling a run it never awaits.
    "never_awaited": """
        script(chat("[response_text]never read[/response_text]"))
        async def main():
            agent.run("hi", None)
        asyncio.run(main())
    """,
    # Returns while a thread of the program's own keeps calling into the module.
    "daemon_thread": """
        def spin():
            while True:
                agent.write_chunk("x")
                agent.export_session()
        for _ in range(2):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.02)
    """,
}


@pytest.fixture(scope="module")
def module_path():
    with module_directory() as directory:
        yield directory


def serve(*options):
    server = subprocess.Popen([sys.executable, str(HERE / "fakes" / "model_server.py"),
                               "--exit-on-stdin-eof", "--lifetime", "900", *options],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        listening = server.stdout.readline()  # "listening on 127.0.0.1:PORT"
        assert listening.startswith("listening on "), listening
        yield listening.split()[-1]
    finally:
        server.stdin.close()
        server.wait(10)


@pytest.fixture(scope="module")
def server_url():
    for address in serve():
        yield "http://" + address


@pytest.fixture(scope="module")
def tls_dir():
    """A self-signed certificate for 127.0.0.1 and its key, and the library that delays exits."""
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", f"{directory}/key.pem", "-out", f"{directory}/cert.pem"],
                       check=True, capture_output=True)
        (Path(directory) / "linger.c").write_text(textwrap.dedent("""
            #include <stdlib.h>
            #include <unistd.h>
            static void linger(void) { usleep(300000); }
            /* Loaded first, so its exit handler runs last. */
            __attribute__((constructor)) static void setup(void) { atexit(linger); }
        """))
        subprocess.run(["cc", "-shared", "-fPIC", "-o", f"{directory}/linger.so",
                        f"{directory}/linger.c"], check=True)
        yield directory


@pytest.fixture(scope="module")
def https_url(tls_dir):
    for address in serve("--tls-cert", f"{tls_dir}/cert.pem", "--tls-key", f"{tls_dir}/key.pem"):
        yield "https://" + address


def exit_every_time(version, program, url, env, at_once=AT_ONCE):
    python = interpreters()[version]
    code = PROGRAM_HEAD + textwrap.dedent(PROGRAMS[program])

    def one(index):
        done = subprocess.run([python, "-c", code, url, f"/{program}-{url[:5]}-{version}-{index}"],
                              capture_output=True, text=True, timeout=60, env=env)
        return done.returncode, done.stderr

    with ThreadPoolExecutor(at_once) as pool:
        outcomes = list(pool.map(one, range(RUNS)))
    failures = [(status, stderr) for status, stderr in outcomes if status != 0 or stderr]
    assert not failures, f"{len(failures)} of {RUNS} exits failed; first: {failures[0]}"


@pytest.mark.parametrize("version", sorted(interpreters()))
@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_program_exits_cleanly_every_time(version, program, module_path, server_url):
    env = {**os.environ, "PYTHONPATH": module_path}
    exit_every_time(version, program, server_url, env)


@pytest.mark.parametrize("version", sorted(interpreters()))
@pytest.mark.parametrize("program", ["starting", "never_awaited"])
def test_program_exits_cleanly_over_https_every_time(version, program, module_path, tls_dir,
                                                     https_url):
    env = {**os.environ, "PYTHONPATH": module_path, "SSL_CERT_FILE": f"{tls_dir}/cert.pem",
           "LD_PRELOAD": f"{tls_dir}/linger.so"}
    # More at once: the exits then overlap the other programs' handshakes and reads.
    exit_every_time(version, program, https_url, env, at_once=2 * AT_ONCE)
