"""An agent object lives as long as something refers to it, and no longer.

The class takes part in garbage collection and supports weak references. An object whose
callbacks are bound methods of the object that holds it (the usual way to write an agent class)
makes a cycle through the engine: the collector finds it and frees both, before a run, after one,
and after a run that lent the callbacks to a helper. The collector sees each callable the object
keeps exactly once, however many it keeps and however they were replaced. A run in flight keeps
its object alive until it ends, whoever else lets go of it meanwhile.
"""

import asyncio
import functools
import gc
import json
import random
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref
from collections import Counter
from pathlib import Path

import pytest
from _tolvane_sdk import TolvaneNative

TIMEOUT = 20
HERE = Path(__file__).parent


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                               "prompt": {"type": "literal", "value": prompt}}}]


def agent_ir(handoff=None):
    ir = {"name": "agent", "modelConfig": model_config("You are the root."),
          "tools": [{"name": "lookup", "params": {"order_id": {"type": "string", "optional": False}},
                     "returns": "string"}],
          "helpers": [{"name": "writer", "modelConfig": model_config("You write.")}]}
    if handoff is not None:
        ir["helperHandoff"] = {"writer": handoff}
    return json.dumps(ir)


IR = agent_ir()


def answer(text):
    return {"chat": {"text": [text], "finish_reason": "stop"}}


FINAL = answer("[response_text]Done.[/response_text]")
CALL_LOOKUP = answer("[tool_call: lookup]\norder_id: A1\n[/tool_call]")
CALL_WRITER = answer("[helper_call: writer]\ninput: x\n[/helper]")
WRITER_ANSWERS = answer("[response_text]Written.[/response_text]")


class Owner:
    """Holds an agent whose callbacks are its own bound methods. What they hear goes to `heard`,
    which refers to nothing of the owner."""

    def __init__(self, heard, ir=IR):
        self.agent = TolvaneNative(ir)
        self.heard = heard

    def lookup(self, arguments):
        self.heard.append(("lookup", json.loads(arguments)))
        return json.dumps("found")

    def listen(self, *args):
        self.heard.append(args[0])
        return None


# Each callback by what registers it, and the answers that make a run call it.
CALLBACKS = {
    "register_tool": (lambda owner: owner.agent.register_tool("lookup", owner.lookup),
                      [CALL_LOOKUP, FINAL]),
    "on_intent": (lambda owner: owner.agent.on_intent(owner.listen), [FINAL]),
    "on_intent_partial": (lambda owner: owner.agent.on_intent_partial(owner.listen), [FINAL]),
    "on_middleware_event": (lambda owner: owner.agent.on_middleware_event(owner.listen), [FINAL]),
    "on_sub_engine_start": (lambda owner: owner.agent.on_sub_engine_start(owner.listen),
                            [CALL_WRITER, WRITER_ANSWERS, FINAL]),
    "on_sub_engine_complete": (lambda owner: owner.agent.on_sub_engine_complete(owner.listen),
                               [CALL_WRITER, WRITER_ANSWERS, FINAL]),
}


@pytest.fixture
def heap_set_aside():
    """What the session made before the test is set aside from the collector: a full collection
    then looks at what the test made, in milliseconds, where the whole session's heap takes a
    tenth of a second. A test that collects after every step runs as on its own."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def test_the_object_takes_weak_references():
    # A weak reference to the object works and dies with it.
    agent = TolvaneNative(IR)
    gone = weakref.ref(agent)
    assert gone() is agent
    del agent
    assert gone() is None


@pytest.mark.asyncio
@pytest.mark.parametrize("ran", [False, True], ids=["never run", "after a run"])
@pytest.mark.parametrize("callback", sorted(CALLBACKS))
async def test_an_owner_whose_bound_method_is_a_callback_is_freed(model_server, callback, ran):
    # The cycle owner -> agent -> callback -> owner is collected, also after a run that called it.
    register, answers = CALLBACKS[callback]
    heard = []
    owner = Owner(heard)
    register(owner)
    if ran:
        owner.agent.set_openai_driver("sk-test", model_server.openai_base_url)
        model_server.script(*answers)
        await asyncio.wait_for(owner.agent.run("go", None), TIMEOUT)
        assert heard, f"the run never called {callback}"
    owner_gone = weakref.ref(owner)
    agent_gone = weakref.ref(owner.agent)
    del owner
    gc.collect()
    assert owner_gone() is None, "the owner stayed alive"
    assert agent_gone() is None, "the agent object stayed alive"


@pytest.mark.asyncio
async def test_a_run_in_flight_keeps_its_object_alive(model_server):
    # Dropped by everyone while its answer is held, the object runs on: its tool is still there
    # when the answer calls it. Once the run has ended, the collector frees it.
    model_server.script({"chat": {"text": ["[tool_call: lookup]\n", "order_id: A1\n", "[/tool_call]"],
                                  "finish_reason": "stop"},
                         "done": False, "then": [{"hold": True}, {"write": "data: [DONE]\n\n"}]},
                        FINAL)
    heard = []
    owner = Owner(heard)
    owner.agent.register_tool("lookup", owner.lookup)
    owner.agent.set_openai_driver("sk-test", model_server.openai_base_url)
    pending = owner.agent.run("go", None)
    owner_gone = weakref.ref(owner)
    del owner
    assert await asyncio.to_thread(model_server.wait_for_event, 0, "held", TIMEOUT)
    gc.collect()
    assert owner_gone() is not None, "the object went while its run was in flight"
    model_server.release(0)
    session = json.loads(await asyncio.wait_for(pending, TIMEOUT))
    del pending
    assert heard == [("lookup", {"order_id": "A1"})]
    assert session["turns"][-1]["model_response"] == "[response_text]Done.[/response_text]"
    gc.collect()
    assert owner_gone() is None, "the owner stayed alive after the run"


@pytest.mark.asyncio
async def test_an_owner_whose_callbacks_a_helper_borrowed_is_freed(model_server):
    # A helper that hands off to the user hears the parent's listeners during its run; afterwards
    # nothing of them is kept beyond what the parent object holds.
    model_server.script(CALL_WRITER, WRITER_ANSWERS)
    heard = []
    owner = Owner(heard, agent_ir(handoff="user"))
    owner.agent.set_openai_driver("sk-test", model_server.openai_base_url)
    owner.agent.on_intent_partial(owner.listen)
    owner.agent.on_sub_engine_start(owner.listen)
    owner.agent.on_sub_engine_complete(owner.listen)
    session = json.loads(await asyncio.wait_for(owner.agent.run("go", None), TIMEOUT))
    assert len(model_server.requests) == 2
    assert session["stack"] == ["agent"]
    assert heard.count("writer") == 2  # the helper's start and end
    assert "response_text" in heard  # the helper's answer, heard through the parent's listener
    owner_gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert owner_gone() is None, "the owner stayed alive"


# In a process of its own, so that the heap holds this program's allocations only: owners made
# and dropped one after another, each holding a large buffer and an agent whose callbacks are its
# bound methods. Prints the growth of the heap in use over the measured owners.
CYCLES_PROGRAM = textwrap.dedent("""
    import gc, json, sys
    sys.path.insert(0, sys.argv[3])
    from heap import heap_in_use
    from _tolvane_sdk import TolvaneNative

    OWNERS, BUFFER, WARM = int(sys.argv[1]), int(sys.argv[2]), 20
    IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "p"}}}],
        "tools": [{"name": "lookup", "params": {}, "returns": "string"}]})

    class Owner:
        def __init__(self):
            self.buffer = bytearray(BUFFER)
            self.agent = TolvaneNative(IR)
            self.agent.register_tool("lookup", self.lookup)
            for register in ("on_intent", "on_intent_partial", "on_middleware_event",
                             "on_sub_engine_start", "on_sub_engine_complete"):
                getattr(self.agent, register)(self.listen)

        def lookup(self, arguments):
            return '"found"'

        def listen(self, *args):
            return None

    for made in range(WARM + OWNERS):
        if made == WARM:
            before = heap_in_use()
        owner = Owner()
        del owner
        gc.collect()
    print(heap_in_use() - before)
""")


@pytest.mark.timeout(180)
def test_owners_made_and_dropped_do_not_pile_up():
    # Owners in a cycle with their agents are freed as they are dropped, with all they hold.
    owners, buffer = 300, 100 * 1024
    done = subprocess.run([sys.executable, "-c", CYCLES_PROGRAM, str(owners), str(buffer), str(HERE)],
                          capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    growth = int(done.stdout.split()[-1])
    # Owners kept alive by their cycle keep every buffer: owners * buffer. Allocator slack stays
    # far below a quarter of that.
    assert growth < owners * buffer // 4, growth


@pytest.mark.asyncio
@pytest.mark.parametrize("callback", ["register_tool", "on_intent", "on_middleware_event"])
async def test_an_owner_is_freed_as_soon_as_its_run_has_answered(model_server, callback,
                                                                  heap_set_aside):
    # Nothing of a finished run holds the owner once the awaiting code has the answer, however the
    # threads that finish the run are scheduled: the interpreter switches threads as often as it
    # can here, so that the awaiting code runs while the run's threads are still unwinding.
    register, answers = CALLBACKS[callback]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for attempt in range(150):
            heard = []
            owner = Owner(heard)
            register(owner)
            owner.agent.set_openai_driver("sk-test", model_server.openai_base_url)
            model_server.script(*answers)
            await asyncio.wait_for(owner.agent.run("go", None), TIMEOUT)
            owner_gone = weakref.ref(owner)
            del owner
            gc.collect()
            assert owner_gone() is None, f"the owner stayed alive after run {attempt}"
    finally:
        sys.setswitchinterval(switch)


# ---- a loop that goes away takes no run with it ----

# Long enough for runs that go on after their loop closed to reach their ends on a busy shared
# machine (they take milliseconds); a run that waits for the closed loop never ends.
FREED_WITHIN = 20.0


class LoopOwner:
    """Holds an agent whose middleware hook is its own async method. The first call (run_start)
    signals `started` and then waits on the loop for good; the run must do without its answer
    once the loop is closed."""

    def __init__(self, started):
        self.agent = TolvaneNative(IR)
        self.started = started

    async def hook(self, payload):
        if not self.started.done():
            self.started.set_result(None)
        await asyncio.Event().wait()


async def wait_for_what_the_program_keeps(started, kept, payload):
    """A middleware hook that waits for a future the program keeps (as an application-wide queue
    would be kept): its task is never destroyed, the loop's close notwithstanding."""
    if not started.done():
        started.set_result(None)
    await kept


def freed_in_time(gone, deadline, warned):
    """Collects until every weak reference is dead, or the deadline passes. What was warned about
    meanwhile is taken from `warned` as text, since a warning keeps its source (a coroutine never
    awaited, whose frame holds an owner): what the module keeps is told apart from what a record
    of warnings keeps."""
    texts = []
    while True:
        gc.collect()
        texts.extend(f"{w.category.__name__}: {w.message}" for w in warned)
        warned.clear()
        if all(ref() is None for ref in gone):
            return True, texts
        if time.monotonic() > deadline:
            return False, texts
        time.sleep(0.05)  # a full collection holds the interpreter lock the runs need


@pytest.mark.parametrize("owners", [1, 20])
@pytest.mark.parametrize("closed_while", ["its handle is queued", "its task is pending",
                                          "its task awaits what the program keeps"])
def test_a_run_whose_loop_closed_before_its_callback_answered_ends(model_server, closed_while,
                                                                   owners):
    # The loop is closed with each run's async hook still queued on it (the program got the run's
    # awaitable from run_until_complete and closed the loop), with the hook's task pending on it,
    # or with the task waiting for a future the program keeps, so that it is never destroyed:
    # the hook's answer counts as "no answer". The runs go on without it, send their requests,
    # end, and their objects are freed. Nothing of the module's is left never awaited: asyncio's
    # word on a task destroyed pending is all the program hears.
    loop = asyncio.new_event_loop()
    started = loop.create_future()
    kept = loop.create_future()
    holders = [LoopOwner(started) for _ in range(owners)]
    for one in holders:
        one.agent.set_openai_driver("sk-test", model_server.openai_base_url)
        if closed_while == "its task awaits what the program keeps":
            hook = functools.partial(wait_for_what_the_program_keeps, started, kept)
        else:
            hook = one.hook
        one.agent.on_middleware_event(hook)
        model_server.script(FINAL)
    del one, hook

    async def start():
        return [holder.agent.run("go", None) for holder in holders]

    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        runs = loop.run_until_complete(start())
        if closed_while == "its handle is queued":
            # Each run's hook is handed to the loop as a handle in its queue (asyncio's `_ready`).
            deadline = time.monotonic() + TIMEOUT
            while len(loop._ready) < owners and time.monotonic() < deadline:
                time.sleep(0.001)
            assert len(loop._ready) == owners
        else:
            loop.run_until_complete(asyncio.wait_for(started, TIMEOUT))
        loop.close()
        gone = [weakref.ref(holder) for holder in holders] + [weakref.ref(h.agent) for h in holders]
        del holders, runs, started
        # A task destroyed while pending is found by a collection, one whose loop is gone by a
        # look at the loop: only then do those runs go on.
        freed, texts = freed_in_time(gone, time.monotonic() + FREED_WITHIN, warned)
    assert freed, (
        f"{sum(ref() is not None for ref in gone)} of {len(gone)} objects and owners alive, "
        f"{len(model_server.requests)} of {owners} requests made; warned: {texts[:3]}")
    assert len(model_server.requests) == owners  # each run went on to its request
    assert not [text for text in texts if "never awaited" in text], texts[:3]
    assert not kept.done()  # the program's future is its own


def test_closing_one_loop_ends_only_the_waits_on_it(model_server):
    # Runs on two loops, each run's hook waiting for a future its program keeps. The first loop is
    # closed: its runs go on without their hooks' answers. The waits on the second loop, looked at
    # by the same watch, are left alone, and take their answers once the program gives them.
    kept, waiting_hooks, all_waiting = {}, Counter(), {}

    async def hook(payload):
        if json.loads(payload)["type"] != "llm_start":
            return None
        loop = asyncio.get_running_loop()
        waiting_hooks[loop] += 1
        if waiting_hooks[loop] == 3:
            all_waiting[loop].set_result(None)
        return await kept[loop]

    def agent():
        made = TolvaneNative(IR)
        made.set_openai_driver("sk-test", model_server.openai_base_url)
        made.on_middleware_event(hook)
        return made

    def prompts():
        return sorted(json.loads(request["body"])["messages"][-1]["content"]
                      for request in model_server.requests)

    closing, going_on = asyncio.new_event_loop(), asyncio.new_event_loop()
    thread = threading.Thread(target=going_on.run_forever, daemon=True)
    thread.start()
    try:
        for loop in (closing, going_on):
            kept[loop], all_waiting[loop] = loop.create_future(), loop.create_future()
        model_server.script(*[FINAL] * 6)
        first = [agent() for _ in range(3)]
        second = [agent() for _ in range(3)]

        async def started(agents, text):
            return [asyncio.ensure_future(one.run(text, None)) for one in agents]

        waiting = asyncio.run_coroutine_threadsafe(started(second, "second"), going_on).result(TIMEOUT)
        asyncio.run_coroutine_threadsafe(asyncio.wait_for(all_waiting[going_on], TIMEOUT),
                                         going_on).result(TIMEOUT + 5)
        closing.run_until_complete(started(first, "first"))
        closing.run_until_complete(asyncio.wait_for(all_waiting[closing], TIMEOUT))
        closing.close()
        assert model_server.state.wait_for_requests(3, TIMEOUT), prompts()
        assert prompts() == ["first"] * 3  # no answer, and nothing of the second loop's

        def answer_them():
            kept[going_on].set_result(json.dumps({"prompt": "answered"}))
        going_on.call_soon_threadsafe(answer_them)
        for run in waiting:
            asyncio.run_coroutine_threadsafe(asyncio.wait_for(run, TIMEOUT), going_on).result(
                TIMEOUT + 5)
        assert prompts() == ["answered"] * 3 + ["first"] * 3
    finally:
        going_on.call_soon_threadsafe(going_on.stop)
        thread.join(TIMEOUT)
        going_on.close()


# ---- the collector's view of what an object keeps ----

LISTENERS = ("on_intent", "on_intent_partial", "on_middleware_event", "on_sub_engine_start",
             "on_sub_engine_complete")


@pytest.mark.timeout(120)
def test_the_collector_sees_each_kept_callable_once_while_they_come_and_go(heap_set_aside):
    # Threads replace tools of one object in random order (each thread its own names, one of them
    # the listeners too, with clear_listeners), many more callables than an object usually keeps,
    # while another thread collects. The object then shows the collector exactly the callables it
    # holds, each once; each replaced one is gone, and the rest go with the object.
    class Holder:
        pass

    owner = Holder()
    owner.agent = TolvaneNative(IR)
    threads, names_each, steps = 4, 6, 1500
    made = []  # weak references to every callable made
    held = [{} for _ in range(threads)]  # what each thread's registrations hold now
    made_lock = threading.Lock()
    done = threading.Event()

    def callable_for(owner):
        def callback(*args, owner=owner):  # refers back to the owner: a cycle through the agent
            return None
        with made_lock:
            made.append(weakref.ref(callback))
        return callback

    def names_of(worker):
        return [f"tool_{worker}_{i}" for i in range(names_each)]

    def seen_by_the_collector():
        return Counter(id(x) for x in gc.get_referents(owner.agent) if x is not type(owner.agent))

    def held_now():
        return Counter(id(callback) for kept in held for callback in kept.values())

    # First every name and listener once, one after the other.
    for worker in range(threads):
        for name in names_of(worker):
            held[worker][name] = callable_for(owner)
            owner.agent.register_tool(name, held[worker][name])
    for listener in LISTENERS:
        held[0][listener] = callable_for(owner)
        getattr(owner.agent, listener)(held[0][listener])
    assert seen_by_the_collector() == held_now()

    def replace(worker):
        rng = random.Random(worker)
        names = names_of(worker)
        for _ in range(steps):
            choice = rng.randrange(len(names) + (len(LISTENERS) + 1 if worker == 0 else 0))
            if choice < len(names):
                callback = callable_for(owner)
                owner.agent.register_tool(names[choice], callback)
                held[worker][names[choice]] = callback
            elif choice < len(names) + len(LISTENERS):
                listener = LISTENERS[choice - len(names)]
                callback = callable_for(owner)
                getattr(owner.agent, listener)(callback)
                held[worker][listener] = callback
            else:
                owner.agent.clear_listeners()
                for listener in LISTENERS:
                    held[worker].pop(listener, None)

    def collect():
        # A full collection holds the interpreter lock throughout, and every call into the module
        # lets it go: back to back, collections would leave the workers a step per collection,
        # which in a process as large as the whole test session is minutes. A pause after each
        # lets them on, and collections still start while they are inside the module.
        while not done.wait(0.002):
            gc.collect()

    collector = threading.Thread(target=collect)
    workers = [threading.Thread(target=replace, args=(i,)) for i in range(threads)]
    collector.start()
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        done.set()  # also when the test fails: a collector left running starves the session
        collector.join()

    assert seen_by_the_collector() == held_now()
    owner.agent.get_tool_names()  # an entry into the module releases what was replaced
    assert Counter(id(ref()) for ref in made if ref() is not None) == held_now()
    del held
    owner_gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert owner_gone() is None, "the owner stayed alive"
    assert all(ref() is None for ref in made), "a callable stayed alive"
