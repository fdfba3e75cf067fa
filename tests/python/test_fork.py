"""A process that forks after using the module: its children exit at once, run agents of their
own, and refuse the parent's agents with a clear error.

A child has only the thread that forked. Whatever the module's other threads held at that moment
(a lock, a place inside Python, the HTTP thread's loop) stays held in the child for good, so the
faults show at random moments of a busy parent, and as a child that never ends. Each program
here forks its children one after the other at random moments while its runs stream (or after
one run, idle), waits for each with a bound and reports how long each took: a child that hangs
fails the test instead of hanging it. Several programs run at once, on every CPython this
machine has.

Children are made both ways a Python program forks: `os.fork()`, whose child here ends through
the interpreter's exit with all its exit hooks, and `multiprocessing` with the "fork" start
method, whose child ends with `os._exit` once its target returns. A tool, a plain hook or a
partial listener of a run may fork too, either way: the child lives on the module's thread that
called it, runs agents of its own there (an `async def` callback's answer included), and ends
once it returns from the callback (with the code of a SystemExit it raised there), whatever
threads the module started in it; a multiprocessing child's exit code is its target's, its output
is flushed, and its main thread is the thread that forked. A child whose callback raises there
ends as a program that raised it does: the traceback on its stderr, and status 1, or killed by
SIGINT for a KeyboardInterrupt; one whose standard output cannot be written out at its end says so
as Python does and exits with 120; an exit handler it registered does not run, as in
multiprocessing's forked children. A listener that hears what a tool fed another agent by hand
(`write_chunk`) forks too: its child returns into the tool, whose code goes on and says how the
child ends, as the tool returns to the module.
"""

import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from interpreters import interpreters, module_directory

# Every child is done within this many seconds: forked, its work done, exited and reaped. A
# healthy child takes a fraction of a second; the faults are a child that lingers for the 30 s
# an idle thread of the module waits, or one that never ends. The bound tells those apart also
# on a busy machine.
BOUND = 5.0
# Children forked while runs stream, over the programs of one test, on this interpreter; set
# TOLVANE_FORK_CHILDREN to fork more (1000 finds a fault that shows once in 300 forks with 96%
# odds).
STREAMING_CHILDREN = int(os.environ.get("TOLVANE_FORK_CHILDREN", "100"))
AT_ONCE = 4
# What a child does, and how it was made: the kinds the program knows.
CHILD_KINDS = ["fork:exit", "fork:run", "fork:inherited", "mp:run", "mp:inherited",
               "tool:return", "tool:raise", "listener:return",
               "tool:run", "tool:agent", "tool:thread", "hook:agent", "listener:agent",
               "toolmp:agent", "toolmp:code", "hookmp:code", "listenermp:code",
               "tool:fail", "hook:fail", "listener:fail", "tool:interrupt",
               "feed:write", "feed:exit", "feed:fail", "tool:unflushed", "tool:atexit"]

PROGRAM = textwrap.dedent(r'''
    import asyncio, atexit, functools, gc, json, multiprocessing, os, random, select, sys, threading, time
    import urllib.request, warnings
    from _tolvane_sdk import TolvaneNative

    # Python 3.12 and later warn at every fork of a process with threads: here they are the point.
    warnings.filterwarnings("ignore", "This process", DeprecationWarning)

    URL, PREFIX, PARENT = sys.argv[1], sys.argv[2], sys.argv[3]
    KINDS, COUNT = sys.argv[4].split(","), int(sys.argv[5])
    HUNG = 10.0  # a child still there after this long is taken as hung, and killed
    STREAMS = 6  # agents streaming in the parent

    IR = json.dumps({
        "name": "ada",
        "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                           "prompt": {"type": "literal", "value": "Be brief."}}}],
        "tools": [{"name": "lookup", "params": {"q": {"type": "string", "optional": False}},
                   "returns": "string"}],
    })
    EXPECTED = "[response_text]word word word [/response_text]"

    def script(path, *responses):
        body = {"responses": [dict(r, path=path + "/v1/chat/completions") for r in responses]}
        request = urllib.request.Request(URL + "/__fake/script", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()

    def streamed(*pieces, pause=0.0):
        """A chat answer sent one piece per event, `pause` seconds apart."""
        steps = []
        for piece in pieces:
            delta = {"content": piece}
            steps.append({"sse": {"choices": [{"index": 0, "delta": delta, "finish_reason": None}]}})
            if pause:
                steps.append({"delay": pause})
        steps.append({"sse": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}})
        steps.append({"write": "data: [DONE]\n\n"})
        return {"steps": steps}

    LOCAL = threading.local()
    CALLS = {}  # thread -> the plain callbacks called on it

    def counted():
        """Counts the call in the thread's threading.local and by thread: the module's threads
        keep their locals from call to call, so the two agree."""
        LOCAL.calls = getattr(LOCAL, "calls", 0) + 1
        CALLS.setdefault(threading.get_ident(), []).append(LOCAL.calls)

    def make_agent(path):
        agent = TolvaneNative(IR)
        agent.set_openai_driver("k", URL + path + "/v1")
        agent.register_tool("lookup", lambda arguments: (counted(), json.dumps("found"))[1])
        # A plain function: called on a thread of the module's, as the tool is.
        agent.on_middleware_event(lambda payload: counted())
        return agent

    async def ask(agent, path, words=3, pause=0.0):
        """One run: a tool call, then an answer of `words` words; yields the answer."""
        script(path, streamed("[tool_call: lookup]\n", 'q: "x"\n', "[/tool_call]", pause=pause),
               streamed("[response_text]", *["word "] * words, "[/response_text]", pause=pause))
        session = json.loads(await asyncio.wait_for(agent.run("hi", None), 20))
        return session["turns"][-1]["model_response"]

    PARENT_AGENTS = []

    def run_once():
        """One run of the parent's agent, to its end: its threads are just done with it."""
        path = PREFIX + "/parent"
        if not PARENT_AGENTS:
            PARENT_AGENTS.append(make_agent(path))
        assert asyncio.run(ask(PARENT_AGENTS[0], path)) == EXPECTED

    def stream_in_background():
        """Runs STREAMS agents over and over on a loop of their own, each run a tool call and a
        streamed answer heard by a partial listener; returns once every agent has heard one."""
        heard = set()
        streaming = threading.Event()

        def listener(index):
            def on_partial(kind, value, agent_name):
                heard.add(index)
                if len(heard) == STREAMS:
                    streaming.set()
            return on_partial

        async def keep_running(index):
            path = f"{PREFIX}/stream-{index}"
            while True:
                await ask(PARENT_AGENTS[index], path, words=40, pause=0.001)

        async def main():
            await asyncio.gather(*(keep_running(index) for index in range(STREAMS)))

        for index in range(STREAMS):
            PARENT_AGENTS.append(make_agent(f"{PREFIX}/stream-{index}"))
            PARENT_AGENTS[index].on_intent_partial(listener(index))
        threading.Thread(target=asyncio.run, args=(main(),), daemon=True).start()
        if not streaming.wait(20):
            raise SystemExit("the parent's runs did not stream")

    # ---- what a child does; its exit status says whether it went right ----

    def child_run():
        """Makes an agent of its own and runs it to its answer; the threads of the child's own
        keep their threading.local from call to call, as the parent's did."""
        CALLS.clear()  # the parent's threads are not here
        path = f"{PREFIX}/child-{os.getpid()}"
        answer = asyncio.run(ask(make_agent(path), path))
        if answer != EXPECTED:
            print(f"the child's run answered {answer!r}", file=sys.stderr)
            return 1
        counts = list(CALLS.values())
        if (any(seen != list(range(1, len(seen) + 1)) for seen in counts)
                or max(map(len, counts), default=0) < 2):
            print(f"the child's threads counted {CALLS!r}", file=sys.stderr)
            return 1
        return 0

    def child_inherited():
        """Uses an agent the parent made: each call fails at once, naming the fork and 'spawn'."""
        agent = PARENT_AGENTS[0]

        async def run():
            return await agent.run("hi", None)

        for name, call in [("export_session", agent.export_session),
                           ("on_intent", lambda: agent.on_intent(lambda *event: None)),
                           ("run", lambda: asyncio.run(run()))]:
            try:
                call()
            except RuntimeError as error:
                if "forked" in str(error) and "'spawn'" in str(error):
                    continue
                print(f"{name}: {error!r}", file=sys.stderr)
                return 1
            print(f"{name} worked on the parent's agent", file=sys.stderr)
            return 1
        # Dropped in the child, it goes without a wait (after a run it is the last reference).
        del agent
        PARENT_AGENTS.clear()
        gc.collect()
        return 0

    def child_agent():
        """Makes an agent with an async def callback of its own and runs it to its answer: what
        the child starts runs as in any process, on whatever thread the child's code is."""
        heard = []

        async def on_intent(name, value, agent_name):
            await asyncio.sleep(0)
            heard.append(name)
            return None

        path = f"{PREFIX}/child-{os.getpid()}"
        agent = make_agent(path)
        agent.on_intent(on_intent)
        answer = asyncio.run(ask(agent, path))
        if answer != EXPECTED or "tool_call" not in heard:
            print(f"the child's run answered {answer!r}, its hook heard {heard!r}",
                  file=sys.stderr)
            return 1
        return 0

    def child_exit():
        return 0

    def child_file(pid, what):
        """A file the child writes for the parent to read: its mark, or its stderr."""
        return f"/tmp/tolvane-fork-{what}-{pid}"

    def taken(pid, what):
        """What the child wrote in that file, which is then removed; None when it wrote none."""
        try:
            with open(child_file(pid, what)) as written:
                text = written.read()
            os.unlink(child_file(pid, what))
            return text
        except OSError:
            return None

    def child_thread():
        """Starts a thread of its own and is done: the child ends once that thread has, as a
        Python program's non-daemon threads are waited for at its exit."""
        def later():
            time.sleep(0.2)
            with open(child_file(os.getpid(), "mark"), "w") as mark:
                mark.write("done")
        threading.Thread(target=later).start()
        return 0

    WORK = {"exit": child_exit, "run": child_run, "inherited": child_inherited,
            "agent": child_agent, "thread": child_thread}

    def raise_in_child(work):
        """Sends the child's stderr to a file of its own (the program's is the parent's too) and
        raises: a ValueError (work "fail") or a KeyboardInterrupt (work "interrupt")."""
        sys.stderr = open(child_file(os.getpid(), "stderr"), "w")
        # Python 3.13 colours a traceback where the environment asks (FORCE_COLOR), files too.
        os.environ["PYTHON_COLORS"] = "0"
        if work == "fail":
            raise ValueError(f"boom {os.getpid()}")
        raise KeyboardInterrupt

    def unflushed_stdout():
        """Sends the child's stderr to a file of its own, and leaves text in the buffer of a
        standard output whose pipe nobody reads any more: writing it out at the end fails."""
        sys.stderr = open(child_file(os.getpid(), "stderr"), "w")
        reader, writer = os.pipe()
        os.close(reader)
        sys.stdout = open(writer, "w")
        print("never read")

    def exit_handler():
        """Registers an exit handler in the child, which writes its mark should it run."""
        path = child_file(os.getpid(), "mark")
        atexit.register(lambda: open(path, "w").close())

    def ended_as_its_work_says(work, pid, status):
        """0 when the child ended as its work says: a traceback ending with what it raised on its
        stderr and status 1, or killed by SIGINT for a KeyboardInterrupt; 5 for work "exit"; its
        mark written for "thread" and "write". Else its status (1 in place of 0), with what went
        wrong on the program's stderr; None when it hung."""
        if status is None:
            return None
        expected, fault = {"fail": 1, "interrupt": -2, "exit": 5, "unflushed": 120}.get(work, 0), None
        if work in ("thread", "write") and taken(pid, "mark") is None:
            fault = "it ended before its mark was written"
        if work == "atexit" and taken(pid, "mark") is not None:
            fault = "it ran an exit handler"
        if work == "unflushed":
            printed = taken(pid, "stderr") or ""
            if not (printed.startswith("Exception ignored in: <_io.TextIOWrapper name=")
                    and printed.endswith("BrokenPipeError: [Errno 32] Broken pipe\n")):
                fault = f"it printed {printed!r}"
        if work in ("fail", "interrupt"):
            printed = taken(pid, "stderr") or ""
            last = f"ValueError: boom {pid}\n" if work == "fail" else "KeyboardInterrupt\n"
            if not (printed.startswith("Traceback (most recent call last):\n")
                    and printed.endswith(last)):
                fault = f"it printed {printed!r}"
        if status != expected or fault:
            told = f"the child exited {status}, expected {expected}"
            print(told + (f"; {fault}" if fault else ""), file=sys.stderr)
            return status or 1
        return 0

    def code_writer(path):
        """A multiprocessing target: writes through a buffered stream that only its exit flushes,
        and exits with 7. Its main thread is the thread that forked."""
        def target():
            sys.stdout = open(path, "w")
            main = threading.main_thread()
            print(f"main: {main is threading.current_thread() and main.name == 'MainThread'}")
            sys.exit(7)
        return target

    # ---- how a child is made; each yields its exit status, or None when it hung ----

    FORK = multiprocessing.get_context("fork")

    def reaped(pid):
        """The child's exit status, or None when it was still there after HUNG seconds."""
        done = os.pidfd_open(pid)
        finished = select.select([done], [], [], HUNG)[0]
        os.close(done)
        if not finished:
            os.kill(pid, 9)
        status = os.waitpid(pid, 0)[1]
        return os.waitstatus_to_exitcode(status) if finished else None

    def by_fork(work):
        """os.fork(); the child ends through the interpreter's exit, with its exit hooks."""
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            raise SystemExit(WORK[work]())
        return reaped(pid)

    def forking_callback(work, forked, answer):
        """A callback that forks at its first call: the child returns from it (work "return"),
        raises SystemExit there (work "raise"), raises a ValueError or a KeyboardInterrupt (work
        "fail", "interrupt"), or runs an agent of its own and raises SystemExit with its status;
        either way it is on the module's thread that called the callback, which the child leaves
        once the callback is done."""
        def forking(*args):
            if forked:
                return answer
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                if work == "raise":
                    raise SystemExit(0)
                if work in ("fail", "interrupt"):
                    raise_in_child(work)
                if work == "unflushed":
                    unflushed_stdout()
                if work == "atexit":
                    exit_handler()
                if work in WORK:
                    raise SystemExit(WORK[work]())
                return answer
            forked.append(pid)
            return answer
        return forking

    def starting_callback(work, forked, answer):
        """A callback that starts a multiprocessing fork child at its first call and joins it:
        the child runs an agent of its own (work "agent"), or writes and exits with 7 (work
        "code"). Records the child's status, 0 when all went right."""
        def starting(*args):
            if forked:
                return answer
            path = f"/tmp/tolvane-fork-{os.getpid()}-{threading.get_ident()}"
            target = code_writer(path) if work == "code" else (lambda: sys.exit(WORK[work]()))
            process = FORK.Process(target=target)
            process.start()
            process.join(HUNG)
            if process.is_alive():
                process.kill()
                process.join()
                forked.append(None)
                return answer
            status = process.exitcode
            if work == "code":
                try:
                    with open(path) as written:
                        output = written.read()
                    os.unlink(path)
                except OSError:
                    output = None
                if status != 7 or output != "main: True\n":
                    print(f"the child exited {status}, wrote {output!r}", file=sys.stderr)
                    status = status or 1
                else:
                    status = 0
            forked.append(status)
            return answer
        return starting

    def feeding_tool(work, forked, answer):
        """A tool that feeds an agent of its own by hand, an agent that runs nothing, whose
        listener forks as it hears the piece: the child returns from the listener into
        write_chunk and on into the tool, which then writes its mark and returns (work "write"),
        exits with 5 (work "exit") or raises (work "fail"); the child ends as the tool's code
        says, once the tool returns to the module."""
        fed = TolvaneNative(IR)

        def forking(*args):
            if not forked:
                sys.stdout.flush()
                sys.stderr.flush()
                forked.append(os.fork())

        def feeding(*args):
            if forked:
                return answer
            fed.write_chunk("[response_text]hi")
            if forked == [0]:  # in the child
                if work == "exit":
                    os._exit(5)
                if work == "fail":
                    raise_in_child(work)
                with open(child_file(os.getpid(), "mark"), "w") as mark:
                    mark.write("after write_chunk")
            return answer

        fed.on_intent_partial(forking)
        return feeding

    REGISTER = {
        "tool": lambda agent, tool: agent.register_tool("lookup", tool),
        "hook": lambda agent, hook: agent.on_intent(hook),
        "listener": lambda agent, listener: agent.on_intent_partial(listener),
    }

    def in_callback(where, work, make_callback=forking_callback):
        """A run whose callback forks goes on in the parent; yields the child's exit status."""
        forked = []
        path = f"{PREFIX}/forking"
        agent = make_agent(path)
        # A tool's answer; a hook's None goes on as if it were not there.
        answer = json.dumps("found") if where == "tool" else None
        REGISTER[where](agent, make_callback(work, forked, answer))
        if asyncio.run(ask(agent, path)) != EXPECTED or len(forked) != 1:
            print(f"the forking run went wrong: forked {forked}", file=sys.stderr)
            return 1
        if make_callback is starting_callback:
            return forked[0]
        return ended_as_its_work_says(work, forked[0], reaped(forked[0]))

    def starting_in(where):
        return lambda work: in_callback(where, work, starting_callback)

    def by_multiprocessing(work):
        """multiprocessing's fork; the child ends with os._exit once its target returns."""
        work = WORK[work]
        process = FORK.Process(target=lambda: sys.exit(work()))
        process.start()
        process.join(HUNG)
        if process.is_alive():
            process.kill()
            process.join()
            return None
        return process.exitcode

    MAKE = {"fork": by_fork, "mp": by_multiprocessing,
            "feed": functools.partial(in_callback, "tool", make_callback=feeding_tool),
            **{where: functools.partial(in_callback, where) for where in REGISTER},
            **{where + "mp": starting_in(where) for where in REGISTER}}

    def pool_work(index):
        """A task of a fork pool's worker: the worker's own agent (made by its first task)
        answers a run."""
        global WORKER_AGENT
        path = f"{PREFIX}/worker-{os.getpid()}"
        if "WORKER_AGENT" not in globals():
            WORKER_AGENT = make_agent(path)
        return asyncio.run(ask(WORKER_AGENT, path))

    def pool_of_workers():
        """Four fork workers share eight runs; all answer, and all exit once closed."""
        pool = FORK.Pool(4)
        try:
            answers = pool.map_async(pool_work, range(8)).get(HUNG)
        except multiprocessing.TimeoutError:
            pool.terminate()
            return None
        pool.close()
        closed = threading.Thread(target=pool.join, daemon=True)
        closed.start()
        closed.join(HUNG)
        if closed.is_alive():
            pool.terminate()
            return None
        if answers != [EXPECTED] * 8:
            print(f"the workers answered {answers!r}", file=sys.stderr)
            return 1
        return 0

    if PARENT == "streaming":
        stream_in_background()
    outcomes = []
    for index in range(COUNT):
        kind = KINDS[index % len(KINDS)]
        if PARENT == "streaming":
            time.sleep(random.uniform(0, 0.01))  # a moment of the runs, not a wait for anything
        else:
            run_once()
        started = time.monotonic()
        if kind == "pool":
            status = pool_of_workers()
        else:
            make, work = kind.split(":")
            status = MAKE[make](work)
        outcomes.append([kind, round(time.monotonic() - started, 4), status])
        if status != 0:
            break  # the first failure tells enough
    print(json.dumps(outcomes), flush=True)
''')


@pytest.fixture(scope="module")
def module_path():
    with module_directory() as directory:
        yield directory


def fork_children(server, module_path, version, parent, kinds, count, programs=1):
    """Runs `programs` programs at once, each forking `count` children of the given kinds in
    turn; yields every child's [kind, seconds, exit status or None when it hung]."""
    env = {**os.environ, "PYTHONPATH": module_path}

    def one(index):
        prefix = f"/{parent}-{version}-{index}-{'-'.join(kinds).replace(':', '_')}"
        done = subprocess.run([interpreters()[version], "-c", PROGRAM, server.url, prefix, parent,
                               ",".join(kinds), str(count)],
                              capture_output=True, text=True, timeout=40 + count / 10, env=env)
        assert done.returncode == 0 and done.stdout, done.stderr[-3000:]
        return json.loads(done.stdout.splitlines()[-1]), done.stderr

    with ThreadPoolExecutor(programs) as pool:
        results = list(pool.map(one, range(programs)))
    children = [child for outcomes, _ in results for child in outcomes]
    stderr = "".join(text for _, text in results)
    return children, stderr


def assert_all_done(children, expected, stderr, bound=BOUND):
    """Every child went right within the bound (a program stops at its first failure)."""
    hung = [child for child in children if child[2] is None]
    failed = [child for child in children if child[2] not in (0, None)]
    slow = [child for child in children if child[2] == 0 and child[1] >= bound]
    assert not (hung or failed or slow), (
        f"hung: {hung[:5]}; failed: {failed[:5]}; took {bound} s or more: {slow[:5]}; "
        f"of {len(children)} children [kind, seconds, exit status]\n{stderr[-3000:]}")
    assert len(children) == expected


@pytest.mark.timeout(60 + STREAMING_CHILDREN / 10)
@pytest.mark.parametrize("version", sorted(interpreters()))
def test_children_forked_while_runs_stream_are_done_at_once(model_server, module_path, version):
    per_program = -(-STREAMING_CHILDREN // AT_ONCE)
    children, stderr = fork_children(model_server, module_path, version, "streaming", CHILD_KINDS,
                                     per_program, programs=AT_ONCE)
    assert_all_done(children, per_program * AT_ONCE, stderr)


@pytest.mark.parametrize("version", sorted(interpreters()))
def test_children_forked_right_after_a_run_are_done_at_once(model_server, module_path, version):
    # The parent runs its agent to the end before each fork: the module's threads are then
    # idle, or just finishing what the run left them.
    children, stderr = fork_children(model_server, module_path, version, "after_run", CHILD_KINDS,
                                     2 * len(CHILD_KINDS), programs=2)
    assert_all_done(children, 4 * len(CHILD_KINDS), stderr)


@pytest.mark.parametrize("parent", ["after_run", "streaming"])
def test_fork_pool_workers_run_agents_of_their_own(model_server, module_path, parent):
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    pools, stderr = fork_children(model_server, module_path, version, parent, ["pool"], 2)
    assert_all_done(pools, 2, stderr, bound=30)
