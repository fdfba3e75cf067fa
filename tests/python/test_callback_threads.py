"""Where the Python callbacks of a run are called, and when they no longer are.

A plain-function callback that the run awaits (the middleware hook, on_intent, the sub-engine
callbacks) may block, as a synchronous HTTP or database call does: it is called off the runtime's
workers, so that however many of them block, other objects' runs go on. An async def callback
is awaited on the caller's loop. Once a run's cancel() has returned, nothing of the run starts
any more: no callback, and no tool, also when it was already queued for a thread.
"""

import asyncio
import contextvars
import functools
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from _tolvane_sdk import TolvaneNative

from agents import HELPERS_IR
from interpreters import interpreters, module_directory

HERE = Path(__file__).parent
TIMEOUT = 30
# As many runtime workers as the machine has threads: twice as many callbacks block at once.
BLOCKED = 2 * (os.cpu_count() or 1)

IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
    "model": {"type": "openai", "modelName": "m"},
    "prompt": {"type": "literal", "value": "You are terse."}}}]})

ANSWER = "[response_text]Done.[/response_text]"


def answering(text, path=None):
    response = {"chat": {"text": [text], "finish_reason": "stop"}}
    return dict(response, path=path) if path else response


def agent_on(server, prefix, ir=IR):
    """An object whose requests go to the server under its own path, so that objects running at
    once each take their own scripted answers."""
    agent = TolvaneNative(ir)
    agent.set_openai_driver("k", f"{server.url}{prefix}/v1")
    return agent


def last_answer(session_text):
    return json.loads(session_text)["turns"][-1]["model_response"]


class Gate:
    """Counts the callers that came in, and holds them until released (at most TIMEOUT s)."""

    def __init__(self):
        self.changed = threading.Condition()
        self.entered = 0
        self.left = 0
        self.open = threading.Event()

    def enter_and_wait(self):
        with self.changed:
            self.entered += 1
            self.changed.notify_all()
        self.open.wait(TIMEOUT)
        with self.changed:
            self.left += 1
            self.changed.notify_all()

    def wait_until(self, condition):
        with self.changed:
            return self.changed.wait_for(lambda: condition(self), TIMEOUT)

    async def wait_for(self, condition):
        return await asyncio.to_thread(self.wait_until, condition)


# ---- plain functions that block hold no runtime worker ----

def helper_answers(path):
    return [answering("[helper_call: writer]\ntopic: x\n[/helper]", path),
            answering("[response_text]Written.[/response_text]", path), answering(ANSWER, path)]


# Each awaited callback by its setter: the agent, and the answers under an object's path that
# make its run reach the callback.
BLOCKING_HOOKS = {
    "on_middleware_event": (IR, lambda path: [answering(ANSWER, path)]),
    "on_intent": (IR, lambda path: [answering(ANSWER, path)]),
    "on_sub_engine_start": (HELPERS_IR, helper_answers),
    "on_sub_engine_complete": (HELPERS_IR, helper_answers),
}


class BlockingMethod:
    def __init__(self, gate):
        self.gate = gate

    def hook(self, *args):
        self.gate.enter_and_wait()


def blocking_marked(gate):
    """A plain function marked as a coroutine function: its body runs (and blocks) at the call,
    before it returns the awaitable."""
    async def answer():
        return None

    def hook(*args):
        gate.enter_and_wait()
        return answer()
    return inspect.markcoroutinefunction(hook)


# The shapes of a blocking callable, none of them an async def function.
BLOCKING_SHAPES = {
    "function": lambda gate: lambda *args: gate.enter_and_wait(),
    "bound method": lambda gate: BlockingMethod(gate).hook,
    "partial": lambda gate: functools.partial(lambda gate, *args: gate.enter_and_wait(), gate),
}
if hasattr(inspect, "markcoroutinefunction"):  # Python 3.12 and later
    BLOCKING_SHAPES["marked coroutine function"] = blocking_marked

# Every callback as a plain function, and the other shapes once, for one callback.
BLOCKING_CASES = [(register, "function") for register in BLOCKING_HOOKS] + [
    ("on_middleware_event", shape) for shape in BLOCKING_SHAPES if shape != "function"]


@pytest.mark.asyncio
@pytest.mark.parametrize(("register", "shape"), BLOCKING_CASES,
                         ids=[f"{register}-{shape}" for register, shape in BLOCKING_CASES])
async def test_blocking_callbacks_do_not_stall_other_runs(model_server, register, shape):
    ir, answers = BLOCKING_HOOKS[register]
    gate = Gate()
    blocked = []
    for i in range(BLOCKED):
        model_server.script(*answers(f"/blocked-{i}/v1/chat/completions"))
        agent = agent_on(model_server, f"/blocked-{i}", ir)
        getattr(agent, register)(BLOCKING_SHAPES[shape](gate))
        blocked.append(agent.run("hi", None))
    try:
        # Every run sits in its callback at once, twice as many as there are runtime workers.
        assert await gate.wait_for(lambda g: g.entered == BLOCKED), f"{gate.entered} entered"
        # Another object's run, with no callback at all, goes through meanwhile.
        model_server.script(answering(ANSWER, "/free/v1/chat/completions"))
        free = agent_on(model_server, "/free")
        assert last_answer(await asyncio.wait_for(free.run("hi", None), TIMEOUT)) == ANSWER
        assert gate.left == 0
    finally:
        gate.open.set()
    sessions = await asyncio.wait_for(asyncio.gather(*blocked), TIMEOUT)
    assert [last_answer(session) for session in sessions] == [ANSWER] * BLOCKED


# ---- async def callbacks are awaited on the caller's loop ----

class AsyncMethod:
    def __init__(self, seen):
        self.seen = seen

    async def hook(self, payload):
        return await rewrite(self.seen, payload)

    async def __call__(self, payload):
        return await rewrite(self.seen, payload)


async def rewrite(seen, payload):
    """Notes the thread it runs on, and rewrites the prompt."""
    event = json.loads(payload)
    seen.append(threading.get_ident())
    await asyncio.sleep(0)
    if event["type"] == "llm_start":
        return json.dumps({"prompt": "rewritten"})
    return None


def async_def(seen):
    async def hook(payload):
        return await rewrite(seen, payload)
    return hook


# Called on a runtime worker (an async def function, bound or partial: the call only makes the
# coroutine) or on a blocking thread (anything else); awaited on the loop either way.
AWAITABLE_SHAPES = {
    "async def": async_def,
    "bound async method": lambda seen: AsyncMethod(seen).hook,
    "partial of async def": lambda seen: functools.partial(rewrite, seen),
    "object with async __call__": lambda seen: AsyncMethod(seen),
    "plain function returning a coroutine": lambda seen: lambda payload: rewrite(seen, payload),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("shape", sorted(AWAITABLE_SHAPES))
async def test_awaitable_answers_are_awaited_on_the_callers_loop(model_server, shape):
    model_server.script(answering(ANSWER))
    agent = TolvaneNative(IR)
    agent.set_openai_driver("k", model_server.openai_base_url)
    seen = []
    agent.on_middleware_event(AWAITABLE_SHAPES[shape](seen))
    assert last_answer(await asyncio.wait_for(agent.run("hi", None), TIMEOUT)) == ANSWER
    assert seen and set(seen) == {threading.get_ident()}
    # The answer the loop awaited reached the run.
    (request,) = model_server.requests
    assert json.loads(request["body"])["messages"][-1] == {"role": "user", "content": "rewritten"}


# ---- the blocking threads are a thread pool's threads ----

LOCAL_IR = json.dumps({
    "name": "agent", "modelConfig": json.loads(IR)["modelConfig"],
    "tools": [{"name": "lookup", "params": {}, "returns": "string"}],
    "workflows": [
        {"flowName": "twice", "returns": "string",
         "body": [["functionCall", "lookup", []], ["functionCall", "lookup", []]]},
        {"flowName": "branches", "returns": "string",
         "body": [["parallel", [["functionCall", "lookup", []], ["functionCall", "lookup", []]]]]},
    ]})
TOOL_CALL = "[tool_call: lookup]\n[/tool_call]"
# How the model has the tool called: by the batch, or by a workflow's statements or its parallel
# branches. A tool is called the same way wherever it is called from.
CALLED_BY = {
    "the batch": TOOL_CALL,
    "a workflow": "[workflow_call: twice]\n[/workflow_call]",
    "a workflow's parallel branches": "[workflow_call: branches]\n[/workflow_call]",
}
RUN_VALUE = contextvars.ContextVar("run_value")


@pytest.mark.asyncio
@pytest.mark.parametrize("called_by", sorted(CALLED_BY))
async def test_a_threading_local_lasts_from_call_to_call(model_server, called_by):
    # As on a ThreadPoolExecutor's threads: what a plain callback keeps in a threading.local is
    # there at its next call on the same thread, one run after another; and the tool sees the
    # context the run was called in.
    runs = 5
    local = threading.local()
    seen = []  # (thread, the calls its local counted), in call order
    contexts = []  # what the tool saw of the run's context

    def count():
        local.calls = getattr(local, "calls", 0) + 1
        seen.append((threading.get_ident(), local.calls))

    def lookup(arguments):
        count()
        contexts.append(RUN_VALUE.get(None))
        return json.dumps("found")

    agent = TolvaneNative(LOCAL_IR)
    agent.set_openai_driver("k", model_server.openai_base_url)
    agent.register_tool("lookup", lookup)
    agent.on_middleware_event(lambda payload: count())
    for run in range(runs):
        model_server.script(answering(CALLED_BY[called_by]), answering(ANSWER))
        RUN_VALUE.set(f"run {run}")
        assert last_answer(await asyncio.wait_for(agent.run("hi", None), TIMEOUT)) == ANSWER
    calls_per_run = 1 if called_by == "the batch" else 2
    assert contexts == [f"run {run}" for run in range(runs) for _ in range(calls_per_run)]
    by_thread = {}
    for thread, calls in seen:
        by_thread.setdefault(thread, []).append(calls)
    # The tool and every middleware event, each run.
    assert len(seen) > 2 * runs
    assert all(counts == list(range(1, len(counts) + 1)) for counts in by_thread.values()), by_thread
    assert max(len(counts) for counts in by_thread.values()) > 1, by_thread


# Runs in a process of its own, whose threads and memory are its own. RUNS runs at once each
# call a tool that keeps a mapped block of memory in its thread's threading.local and holds its
# thread until all are in: RUNS blocking threads, each keeping its Python thread state. They all
# go idle, keep their states, and retire together once idle for long enough (30 s): their
# states go then, with what the locals held, and so does the entry Python's threading made for
# each when the tool asked for its thread (as every logging record does). Prints what it saw as
# one JSON line.
RETIREMENT_PROGRAM = textwrap.dedent(r"""
    import asyncio, json, mmap, os, sys, threading, time, weakref
    sys.path.insert(0, sys.argv[1])
    from agents import run_at_once
    from fakes.model_server import ServerThread
    from _tolvane_sdk import TolvaneNative

    RUNS, TIMEOUT, RETIRED_WITHIN = int(sys.argv[2]), 30, 90
    KEPT_BYTES = 1 << 20
    IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "p"}}}],
        "tools": [{"name": "hold", "params": {}, "returns": "string"}]})
    ANSWER = "[response_text]Done.[/response_text]"

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    def wait_until(condition, timeout):
        with changed:
            return changed.wait_for(condition, timeout)

    local = threading.local()
    changed = threading.Condition()
    entered = 0
    freed = 0
    names = set()  # the tool's threads, as threading names them

    def on_freed():
        global freed
        with changed:
            freed += 1
            changed.notify_all()

    def hold(arguments):
        global entered
        kept = mmap.mmap(-1, KEPT_BYTES)
        for page in range(0, KEPT_BYTES, mmap.PAGESIZE):
            kept[page] = 1  # resident
        weakref.finalize(kept, on_freed)
        local.kept = kept
        names.add(threading.current_thread().name)
        with changed:
            entered += 1
            changed.notify_all()
        wait_until(lambda: entered == RUNS, TIMEOUT)
        return json.dumps("held")

    def answer(path, *texts):
        return {"path": path, "chat": {"text": list(texts), "finish_reason": "stop"}}

    async def main(server):
        warm = TolvaneNative(IR)
        warm.set_openai_driver("k", server.url + "/warm/v1")
        server.script(answer("/warm/v1/chat/completions", ANSWER))
        await asyncio.wait_for(warm.run("hi", None), TIMEOUT)
        before = {"threads": status("Threads"), "rss_kb": status("VmRSS")}
        answers = await run_at_once(server, IR, "hold", hold, "[tool_call: hold]\n[/tool_call]",
                                    RUNS, "run", TIMEOUT)
        idle = {"threads": status("Threads"), "rss_kb": status("VmRSS"), "freed": freed}
        # Nothing else happens meanwhile: the loop may wait.
        retired = wait_until(lambda: freed == RUNS, RETIRED_WITHIN)
        # The states went just before their threads ended.
        deadline = time.monotonic() + TIMEOUT
        while status("Threads") > before["threads"] and time.monotonic() < deadline:
            time.sleep(0.01)
        after = {"threads": status("Threads"), "rss_kb": status("VmRSS"), "freed": freed}
        alive = {int(task) for task in os.listdir("/proc/self/task")}
        listed_gone = [t.name for t in threading.enumerate() if t.native_id not in alive]
        return {"answers": sorted(answers), "retired": retired, "before": before,
                "idle": idle, "after": after, "names": sorted(names),
                "listed_gone": listed_gone}

    server = ServerThread()
    try:
        print(json.dumps(asyncio.run(main(server))), flush=True)
    finally:
        server.stop()
""")


@pytest.fixture(scope="module")
def module_path():
    with module_directory() as directory:
        yield directory


@pytest.mark.timeout(150)
def test_idle_threads_keep_their_states_until_they_retire(module_path):
    # On every CPython here at once (3.11 and 3.12 keep threading's entry of a thread that is
    # gone unless it is dropped; 3.13 drops it itself).
    runs = 48
    env = {**os.environ, "PYTHONPATH": module_path}

    def run_on(version):
        done = subprocess.run([interpreters()[version], "-c", RETIREMENT_PROGRAM, str(HERE),
                               str(runs)], capture_output=True, text=True, timeout=140, env=env)
        assert done.returncode == 0, (version, done.stderr[-3000:])
        return json.loads(done.stdout.splitlines()[-1])

    versions = sorted(interpreters())
    with ThreadPoolExecutor(len(versions)) as pool:
        for version, seen in zip(versions, pool.map(run_on, versions)):
            check_retirement(seen, runs)
            # Listed by threading no longer than they live, and named as a thread pool's are.
            assert seen["listed_gone"] == [], (version, seen["listed_gone"])
            assert seen["names"] and all(name.startswith("tolvane-blocking_")
                                         for name in seen["names"]), (version, seen["names"])


# Runs in a process of its own, whose threads are its own. A workflow whose parallel expression
# has more branches than the blocking pool has threads (512) calls its tool from every branch at
# once, twice over: the branches beyond the pool's bound call it on their own threads. Then
# RUNS runs at once each call a tool from a workflow's statement, all held until all are in.
# Prints what it saw as one JSON line.
WORKFLOW_THREADS_PROGRAM = textwrap.dedent(r"""
    import asyncio, json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from agents import run_at_once
    from fakes.model_server import ServerThread

    BRANCHES, RUNS, TIMEOUT = int(sys.argv[2]), int(sys.argv[3]), 60
    WIDE = ["parallel", [["functionCall", "lookup", []]] * BRANCHES]
    IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "p"}}}],
        "tools": [{"name": "lookup", "params": {}, "returns": "string"}],
        "workflows": [{"flowName": "wide", "returns": "string", "body": [WIDE, WIDE]},
                      {"flowName": "one", "returns": "string",
                       "body": [["functionCall", "lookup", []]]}]})

    def threads_now():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

    local = threading.local()
    changed = threading.Condition()
    entered = 0
    wanted = 0
    seen = {}  # native thread id -> what its local counted, call after call
    names = set()
    threads_held = []

    def lookup(arguments):
        global entered
        local.calls = getattr(local, "calls", 0) + 1
        with changed:
            seen.setdefault(threading.get_native_id(), []).append(local.calls)
            names.add(threading.current_thread().name)
            entered += 1
            changed.notify_all()
            changed.wait_for(lambda: entered >= wanted, TIMEOUT)
            if entered == wanted:
                threads_held.append(threads_now())
        return json.dumps("found")

    async def run_all(server, calls, call, count=None):
        # Runs `count` agents at once (one per call, by default), each asking for the workflow
        # `call` once; their tool calls wait until `calls` of them are in.
        global entered, wanted
        entered, wanted = 0, calls
        return await run_at_once(server, IR, "lookup", lookup,
                                 f"[workflow_call: {call}]\n[/workflow_call]",
                                 calls if count is None else count, call, TIMEOUT)

    async def main(server):
        answers = await run_all(server, 1, "one")  # the module's threads start
        # Statements' tool calls of RUNS runs at once.
        before = threads_now()
        threads_held.clear()
        answers |= await run_all(server, RUNS, "one")
        statements = {"before": before, "held": threads_held[0]}
        # One workflow whose branches are all in at once; then its second expression.
        seen.clear()
        names.clear()
        answers |= await run_all(server, BRANCHES, "wide", count=1)
        alive = {int(task) for task in os.listdir("/proc/self/task")}
        listed_gone = [t.name for t in threading.enumerate() if t.native_id not in alive]
        wide = {"seen": list(seen.values()), "names": sorted(names), "listed_gone": listed_gone}
        return {"answers": sorted(answers), "wide": wide, "statements": statements}

    server = ServerThread()
    try:
        print(json.dumps(asyncio.run(main(server))), flush=True)
    finally:
        server.stop()
""")


@pytest.mark.timeout(150)
def test_a_workflow_takes_of_the_pool_threads_that_python_knows(module_path):
    # Every tool call of a workflow is made on a thread of the module's that threading names,
    # that keeps its threading.local from call to call, and that leaves threading's list as it
    # ends: also the branches beyond the pool's bound, which call the tool on their own threads
    # (3.11 and 3.12 keep the entry of a thread that is gone unless it is dropped). A statement's
    # tool call is made on the thread that evaluates the workflow: one blocking thread a run.
    branches, runs = 600, 40
    env = {**os.environ, "PYTHONPATH": module_path}

    def run_on(version):
        done = subprocess.run([interpreters()[version], "-c", WORKFLOW_THREADS_PROGRAM, str(HERE),
                               str(branches), str(runs)],
                              capture_output=True, text=True, timeout=140, env=env)
        assert done.returncode == 0, (version, done.stderr[-3000:])
        return json.loads(done.stdout.splitlines()[-1])

    versions = sorted(interpreters())
    with ThreadPoolExecutor(len(versions)) as pool:
        for version, seen in zip(versions, pool.map(run_on, versions)):
            assert seen["answers"] == [ANSWER], (version, seen)
            wide = seen["wide"]
            assert sum(map(len, wide["seen"])) == 2 * branches, version
            # A thread's local counts on from call to call (a pool thread's from the runs before).
            assert all(later == earlier + 1 for counts in wide["seen"]
                       for earlier, later in zip(counts, counts[1:])), version
            assert all(name.startswith("tolvane-blocking_") for name in wide["names"]), (
                version, [name for name in wide["names"] if not name.startswith("tolvane-")][:5])
            assert wide["listed_gone"] == [], (version, len(wide["listed_gone"]))
            # Each run's statement holds one blocking thread (two, with the evaluation's own).
            statements = seen["statements"]
            assert statements["held"] - statements["before"] < 1.5 * runs, (version, statements)


def check_retirement(seen, runs, kept_kb=1024):
    before, idle, after = seen["before"], seen["idle"], seen["after"]
    assert seen["answers"] == [ANSWER], seen
    # Idle after the burst, each thread still keeps its state and what its local holds.
    assert idle["threads"] >= before["threads"] + runs and idle["freed"] == 0, seen
    assert idle["rss_kb"] >= before["rss_kb"] + runs * kept_kb, seen
    # Retired, the threads and their states are gone, and the memory with them: what stays is
    # allocator slack, far below what the locals held.
    assert seen["retired"] and after["freed"] == runs, seen
    assert after["threads"] <= before["threads"], seen
    assert after["rss_kb"] - before["rss_kb"] < runs * kept_kb // 4, seen


# ---- a cancelled run starts nothing more ----

@pytest.mark.asyncio
async def test_a_cancel_storm_while_callbacks_block(model_server):
    # Many runs, on objects of their own, sit in a blocking middleware hook or wait to be called
    # on; each is cancelled in turn. Its object is free at once, and no hook of a run starts after
    # its cancel returned.
    runs = max(200, 4 * BLOCKED)
    gate = Gate()
    cancelled = [False] * runs
    late = []
    calls = [0] * runs

    def hook_of(i):
        def hook(payload):
            calls[i] += 1
            if cancelled[i]:
                late.append((i, json.loads(payload)["type"]))
            gate.enter_and_wait()
        return hook

    agents = [TolvaneNative(IR) for _ in range(runs)]
    for i, agent in enumerate(agents):
        agent.set_openai_driver("k", model_server.openai_base_url)
        agent.on_middleware_event(hook_of(i))
    document = json.dumps({"turns": [{"input": "before", "model_response": "the storm"}],
                           "stack": ["agent"]})
    pending = [agent.run("hi", None) for agent in agents]
    try:
        # At least as many hooks block as there are runtime workers.
        assert await gate.wait_for(lambda g: g.entered >= BLOCKED // 2), f"{gate.entered} entered"
        for i, (agent, run) in enumerate(zip(agents, pending)):
            run.cancel()
            cancelled[i] = True
            agent.import_session(document)  # refused if the run still held the object
            assert run.cancelled()
    finally:
        gate.open.set()
    results = await asyncio.wait_for(asyncio.gather(*pending, return_exceptions=True), TIMEOUT)
    assert all(isinstance(result, asyncio.CancelledError) for result in results)
    # Every hook that came in has left; none came in after its run's cancel, or twice.
    assert await gate.wait_for(lambda g: g.left == g.entered)
    assert late == [] and max(calls) == 1
    # The objects hold the imported sessions, and run on from them.
    assert all(json.loads(agent.export_session())["turns"] == json.loads(document)["turns"]
               for agent in agents)
    model_server.script(answering(ANSWER))
    agents[-1].on_middleware_event(lambda payload: None)
    session = json.loads(await asyncio.wait_for(agents[-1].run("after", None), TIMEOUT))
    assert [turn["input"] for turn in session["turns"]] == ["before", "after"]


WORKFLOW_IR = json.dumps({
    "name": "agent", "modelConfig": json.loads(IR)["modelConfig"],
    "tools": [{"name": "lookup", "params": {"order_id": {"type": "string", "optional": False}},
               "returns": "string"},
              {"name": "notify", "params": {}, "returns": "string"}],
    "workflows": [{"flowName": "pipeline", "returns": "string",
                   "flowParams": {"order_id": {"type": "string", "optional": False}},
                   "body": [["functionCall", "lookup", [["varRef", "order_id"]]],
                            ["functionCall", "notify", []]]}]})


@pytest.mark.asyncio
async def test_a_cancelled_runs_workflow_calls_no_more_tools(model_server):
    # The workflow's evaluation cannot be interrupted: it runs on to its end on its thread, and
    # goes on from its first tool at once. Its next tool is not called for a run that has gone.
    model_server.script(answering("[workflow_call: pipeline]\norder_id: A1\n[/workflow_call]"))
    gate = Gate()
    notified = threading.Event()
    agent = TolvaneNative(WORKFLOW_IR)
    agent.set_openai_driver("k", model_server.openai_base_url)
    agent.register_tool("lookup", lambda arguments: (gate.enter_and_wait(), '"found"')[1])
    agent.register_tool("notify", lambda arguments: (notified.set(), '"sent"')[1])
    run = agent.run("hi", None)
    try:
        assert await gate.wait_for(lambda g: g.entered == 1)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
    finally:
        gate.open.set()
    assert await gate.wait_for(lambda g: g.left == 1)
    # A call of notify would come within moments of the lookup's return.
    assert not await asyncio.to_thread(notified.wait, 1.0)


# Runs in a process of its own, whose blocking pool it has to itself. RUNS runs each call a tool
# that blocks: the first BLOCKING_THREADS fill the pool, the others' calls wait in its queue. Then
# every runtime worker is held in a partial listener, so that no cancellation reaches its run's
# strand: what starts is up to the tools' threads alone. All tool runs are cancelled and their
# tools released; a queued tool must not start then. Prints what happened as one JSON line.
QUEUED_TOOLS_PROGRAM = textwrap.dedent(r"""
    import asyncio, json, os, resource, sys, threading
    sys.path.insert(0, sys.argv[1])
    from fakes.model_server import ServerThread
    from _tolvane_sdk import TolvaneNative

    RUNS, BLOCKING_THREADS, TIMEOUT = int(sys.argv[2]), int(sys.argv[3]), 30
    # How long a queued tool has to start once the pool's threads are free: they are free at
    # once, so a tool that would start does so within milliseconds.
    LATE_BOUND = 1.0
    WORKERS = os.cpu_count()
    TOOL_IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "p"}}}],
        "tools": [{"name": "hold", "params": {}, "returns": "string"}]})

    changed = threading.Condition()
    started = []  # the runs whose tool started
    late = []  # the runs whose tool started after their cancel returned
    cancelled = [False] * RUNS
    release_tools = threading.Event()
    holding = []  # the partial listeners holding a runtime worker
    release_workers = threading.Event()

    def wait_until(condition, timeout=TIMEOUT):
        with changed:
            return changed.wait_for(condition, timeout)

    def tool_of(i):
        def hold(arguments):
            with changed:
                started.append(i)
                if cancelled[i]:
                    late.append(i)
                changed.notify_all()
            release_tools.wait(TIMEOUT)
            return json.dumps("late")
        return hold

    def hold_worker(kind, value, agent_name):
        with changed:
            holding.append(kind)
            changed.notify_all()
        release_workers.wait(TIMEOUT)

    async def main(url):
        calling = set()
        announced = asyncio.Event()

        def announcer(i):
            # Awaited on this loop right before the run queues its tool.
            async def on_intent(name, value, agent_name):
                if name == "tool_call":
                    calling.add(i)
                    if len(calling) == RUNS:
                        announced.set()
            return on_intent

        agents = []
        for i in range(RUNS):
            agent = TolvaneNative(TOOL_IR)
            agent.set_openai_driver("k", url + "/tools/v1")
            agent.register_tool("hold", tool_of(i))
            agent.on_intent(announcer(i))
            agents.append(agent)
        runs = [agent.run("hi", None) for agent in agents]
        await asyncio.wait_for(announced.wait(), TIMEOUT)
        full = await asyncio.to_thread(wait_until, lambda: len(started) >= BLOCKING_THREADS)

        holders = []
        for _ in range(WORKERS):
            agent = TolvaneNative(TOOL_IR)
            agent.set_openai_driver("k", url + "/stream/v1")
            agent.on_intent_partial(hold_worker)
            holders.append(agent.run("hi", None))
        held = await asyncio.to_thread(wait_until, lambda: len(holding) == WORKERS)

        before = len(started)
        for i, run in enumerate(runs):
            run.cancel()
            cancelled[i] = True
        release_tools.set()
        await asyncio.to_thread(wait_until, lambda: len(started) > before, LATE_BOUND)
        release_workers.set()
        results = await asyncio.gather(*runs, return_exceptions=True)
        await asyncio.gather(*holders)
        return {"full": full, "held": held, "started_before_cancel": before,
                "cancelled": sum(isinstance(r, asyncio.CancelledError) for r in results),
                "started": len(started), "late": late}

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = ServerThread()
    server.script(*[{"path": "/stream/v1/chat/completions",
                     "chat": {"text": ["[response_text]", "held", "[/response_text]"],
                              "finish_reason": "stop"}}] * WORKERS,
                  default={"chat": {"text": ["[tool_call: hold]\n[/tool_call]"],
                                    "finish_reason": "stop"}})
    print(json.dumps(asyncio.run(main(server.url))), flush=True)
    server.stop()
""")


@pytest.mark.timeout(120)
def test_a_queued_tool_of_a_cancelled_run_never_starts():
    blocking_threads, queued = 512, 8  # the blocking pool's bound, and the calls beyond it
    done = subprocess.run(
        [sys.executable, "-c", QUEUED_TOOLS_PROGRAM, str(HERE), str(blocking_threads + queued),
         str(blocking_threads)], capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["full"] and outcome["held"], outcome
    assert outcome["started_before_cancel"] == blocking_threads, outcome
    assert outcome["cancelled"] == blocking_threads + queued, outcome
    assert outcome["late"] == [] and outcome["started"] == blocking_threads, outcome
