"""The native coroutine that runs an awaited callback on its event loop answers every entry Python
and asyncio use for a coroutine (send, throw, close, re-entry), whatever the callback does there:
answers, lets the failure out, raises another exception in its place, or recovers and answers.
Every row is driven through 20 calls of one object, and every answer must arrive intact: a
reference released twice or read after its release shows within a few calls.

A cancelled run cancels the callback it waits for, as asyncio cancels what a cancelled task
awaits, with the cancel's message, also when the cancel comes during the callback's first step;
a callback's failure is reported once, and the module's own tasks say nothing else.

The loop makes the callbacks' tasks with each task factory Python offers (task_factories.py):
the eager one runs a task's first step inside create_task()."""

import asyncio
import gc
import json
import threading
import warnings
import weakref

import pytest
from _tolvane_sdk import TolvaneNative

import loop_reports
import task_factories
from agents import RUNNABLE_TOOLS_IR, TOOLS_IR

TIMEOUT = 20
CALLS = 20


class Failure(Exception):
    pass


class Replacement(Exception):
    pass


def answer(i):
    return json.dumps({"result": f"answer {i}"})


class Calls:
    """One object whose on_intent is under test, and what its 20 tool calls came to: each call is
    answered (the tool does not run, and the handler is told the answer back as the call's
    result) or not (the tool runs)."""

    def __init__(self):
        self.agent = TolvaneNative(TOOLS_IR)
        self.ran = []
        self.told = {}
        self.agent.register_tool("search", self.search)

    def search(self, arguments):
        self.ran.append(json.loads(arguments)["query"])
        return '"ran"'

    def notice(self, name, value):
        """Takes a notification (anything but the tool call itself); True when it was one."""
        if name == "tool_call":
            return False
        if name == "tool_result":
            event = json.loads(value)
            if event.get("overridden"):
                self.told[event["args"]["query"]] = event["result"]
        return True

    async def run(self, on_intent):
        self.agent.on_intent(on_intent)
        for i in range(CALLS):
            self.agent.write_chunk(f"[tool_call: search]\nquery: {i}\n[/tool_call]")
            self.agent.end_stream()
            outcome = json.loads(await asyncio.wait_for(self.agent.process_intents(), TIMEOUT))
            assert outcome["actions"], i
        # Whatever the callbacks' tasks left for the loop (reports among them) is run.
        for _ in range(3):
            await asyncio.sleep(0)

    def check(self, answered):
        if answered:
            assert self.ran == []
            assert self.told == {i: f"answer {i}" for i in range(CALLS)}
        else:
            assert self.ran == list(range(CALLS))
            assert self.told == {}


class Reports(loop_reports.Reports):
    def check(self, failure):
        """Each tool call reported once, as the callback's failure of type `failure`, or none."""
        if failure is None:
            assert self.contexts == []
            return
        assert [c["message"] for c in self.contexts] == ["on_intent callback raised"] * CALLS
        assert all(type(c["exception"]) is failure for c in self.contexts)


# ---- the callback's coroutine driven by asyncio ----

# What the callback awaits, told to fail or not, and the exception the failure throws into it.
async def a_step(fail):
    await asyncio.sleep(0)
    if fail:
        raise Failure("after a step")


async def a_future(fail):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    if fail:
        loop.call_soon(future.set_exception, Failure("the future failed"))
    else:
        loop.call_soon(future.set_result, None)
    await future


async def a_thread(fail):
    def work():
        if fail:
            raise Failure("the thread failed")

    await asyncio.to_thread(work)


def its_own_cancel(message):
    async def awaited(fail):
        if fail:
            asyncio.current_task().cancel(message)
        await asyncio.sleep(0)
    return awaited


AWAITED = [
    ("send", a_step, Failure),
    ("throw: a failed future", a_future, Failure),
    ("throw: a failed thread", a_thread, Failure),
    ("throw: CancelledError", its_own_cancel(None), asyncio.CancelledError),
    ("throw: CancelledError with a message", its_own_cancel("why"), asyncio.CancelledError),
]

# What the callback does with what it awaited: it succeeds and the callback answers; it fails and
# the callback lets the failure out, raises another exception in its place, or recovers and
# answers.
BEHAVIOURS = ["answers", "raises", "replaces", "recovers"]


async def behaving(i, behaviour, awaited):
    """Awaits `awaited`, then behaves as told with what it raised; yields the answer to call i."""
    try:
        await awaited
    except BaseException as failure:
        if behaviour == "raises":
            raise
        if behaviour == "replaces":
            raise Replacement(i) from failure
    return answer(i)


def body(calls, awaited, behaviour):
    async def on_intent(name, value, agent_name):
        if calls.notice(name, value):
            return None
        i = json.loads(value)["args"]["query"]
        return await behaving(i, behaviour, awaited(behaviour != "answers"))
    return on_intent


def expected(behaviour, failure):
    """Whether the calls are answered, and the failure reported for each (None: nothing)."""
    if behaviour in ("answers", "recovers"):
        return True, None
    if behaviour == "replaces":
        return False, Replacement
    return False, None if failure is asyncio.CancelledError else failure


@pytest.mark.asyncio
@pytest.mark.parametrize("behaviour", BEHAVIOURS)
@pytest.mark.parametrize(("awaited", "failure"), [row[1:] for row in AWAITED],
                         ids=[row[0] for row in AWAITED])
async def test_an_async_def_callback_driven_by_its_task(awaited, failure, behaviour, task_factory):
    calls = Calls()
    with Reports() as reports:
        await calls.run(body(calls, awaited, behaviour))
    answered, reported = expected(behaviour, failure)
    calls.check(answered)
    reports.check(reported)


# The awaitable kinds asyncio accepts, returned by a plain function: each row makes the awaitable
# for a call, told how the call behaves.
def a_coroutine(loop, i, behaviour):
    return behaving(i, behaviour, a_future(behaviour != "answers"))


def a_future_of_the_loop(loop, i, behaviour):
    future = loop.create_future()
    if behaviour == "answers":
        loop.call_soon_threadsafe(future.set_result, answer(i))
    else:
        loop.call_soon_threadsafe(future.set_exception, Failure(i))
    return future


class AwaitsAGenerator:
    def __init__(self, i, behaviour):
        self.i, self.behaviour = i, behaviour

    def __await__(self):
        awaited = a_future(self.behaviour != "answers")
        return (yield from behaving(self.i, self.behaviour, awaited).__await__())


class AnIterator:
    """An iterator without send, throw or close: it asks the task for one more step."""

    def __init__(self, i, behaviour):
        self.i, self.behaviour, self.steps = i, behaviour, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.steps += 1
        if self.steps == 1:
            return None
        if self.behaviour == "raises":
            raise Failure(self.i)
        raise StopIteration(answer(self.i))


class AwaitsAnIterator:
    def __init__(self, i, behaviour):
        self.i, self.behaviour = i, behaviour

    def __await__(self):
        return AnIterator(self.i, self.behaviour)


KINDS = [
    ("a coroutine", a_coroutine, BEHAVIOURS),
    ("a Future", a_future_of_the_loop, ["answers", "raises"]),
    ("__await__ gives a generator", lambda loop, i, b: AwaitsAGenerator(i, b), BEHAVIOURS),
    ("__await__ gives an iterator", lambda loop, i, b: AwaitsAnIterator(i, b), ["answers", "raises"]),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("make", "behaviour"),
                         [(row[1], b) for row in KINDS for b in row[2]],
                         ids=[f"{row[0]}-{b}" for row in KINDS for b in row[2]])
async def test_an_awaitable_a_plain_function_returns(make, behaviour, task_factory):
    calls = Calls()
    loop = asyncio.get_running_loop()

    def on_intent(name, value, agent_name):
        if calls.notice(name, value):
            return None
        return make(loop, json.loads(value)["args"]["query"], behaviour)

    with Reports() as reports:
        await calls.run(on_intent)
    answered, reported = expected(behaviour, Failure)
    calls.check(answered)
    reports.check(reported)


@pytest.mark.asyncio
@pytest.mark.parametrize("behaviour", ["answers", "raises", "recovers"])
async def test_a_step_reached_again_from_inside_itself_is_refused(behaviour, task_factory):
    calls = Calls()

    async def on_intent(name, value, agent_name):
        if calls.notice(name, value):
            return None
        i = json.loads(value)["args"]["query"]
        itself = asyncio.current_task().get_coro()
        for enter in (lambda: itself.send(None), lambda: itself.throw(Failure()), itself.close):
            with pytest.raises(ValueError, match="^coroutine already executing$"):
                enter()
        await asyncio.sleep(0)
        if behaviour == "answers":
            return answer(i)
        try:
            raise Failure(i)
        except Failure:
            if behaviour == "raises":
                raise
        return answer(i)

    with Reports() as reports:
        await calls.run(on_intent)
    calls.check(behaviour != "raises")
    reports.check(Failure if behaviour == "raises" else None)


# ---- the coroutine driven by hand, as Python lets any code drive a coroutine ----

class ByHand:
    """Takes each callback's coroutine from the loop as the module hands it over, instead of
    making a task of it, and drives it at once with `drive(coroutine, calls)`."""

    def __init__(self, drive, calls):
        self.loop = asyncio.get_running_loop()
        self.drive, self.calls = drive, calls

    def __enter__(self):
        create = self.loop.create_task

        def create_task(coroutine, **options):
            if type(coroutine).__name__ != "CallbackCoroutine":
                return create(coroutine, **options)
            self.drive(coroutine, self.calls)
            done = self.loop.create_future()
            done.set_result(None)
            return done
        self.loop.create_task = create_task
        return self

    def __exit__(self, *exc_info):
        vars(self.loop).pop("create_task", None)


def gated(calls, behaviour):
    """An on_intent whose tool call waits for a future nobody sets (`calls.gate`), then behaves
    as told with whatever was thrown into it there."""
    async def on_intent(name, value, agent_name):
        if calls.notice(name, value):
            return None
        calls.gate = asyncio.get_running_loop().create_future()
        return await behaving(json.loads(value)["args"]["query"], behaviour, calls.gate)
    return on_intent


def first_step(coroutine):
    """Sends the first step; True when the callback is waiting (a tool call), False when it
    returned at once (a notification)."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        assert stop.value is None
        return False
    return True


def throwing(exception):
    def drive(coroutine, calls):
        if not first_step(coroutine):
            return
        # A failure thrown into the callback's await ends the coroutine, as the task sees it, with
        # StopIteration (its answer or failure went to the run), or passes a cancellation on.
        try:
            coroutine.throw(exception())
        except StopIteration as stop:
            assert stop.value is None
        except asyncio.CancelledError:
            assert exception is asyncio.CancelledError
        else:
            raise AssertionError("the coroutine went on after its callback ended")
        ended(coroutine)
    return drive


def closing(coroutine, calls):
    if not first_step(coroutine):
        return
    try:
        assert coroutine.close() is None
    except Replacement:
        pass  # raised by the callback in place of GeneratorExit: it goes to whoever closes
    ended(coroutine)


def ended(coroutine):
    """Every entry into an ended coroutine, as Python answers them."""
    for enter in (lambda: coroutine.send(None), lambda: coroutine.throw(Failure())):
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            enter()
    assert coroutine.close() is None


def refused_then_answered(coroutine, calls):
    """Entries Python refuses before anything happens; the callback then runs as usual."""
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coroutine.send(1)
    for thrown, message in [((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
                            ((Failure(), 1), "instance exception may not have a separate value")]:
        with pytest.raises(TypeError, match=f"^{message}$"):
            coroutine.throw(*thrown)
    if not first_step(coroutine):
        return
    calls.gate.set_result(None)
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    assert stop.value.value is None
    ended(coroutine)


# (id, drive, behaviours with what each comes to: answered, and the failure reported per call)
BY_HAND = [
    ("throw Failure into its await", throwing(Failure),
     {"raises": (False, Failure), "replaces": (False, Replacement), "recovers": (True, None)}),
    ("throw CancelledError into its await", throwing(asyncio.CancelledError),
     {"raises": (False, None), "replaces": (False, Replacement), "recovers": (True, None)}),
    ("close while it waits", closing,
     {"raises": (False, None), "replaces": (False, None), "recovers": (False, None)}),
    ("refused entries first", refused_then_answered, {"answers": (True, None)}),
]


# The coroutine taken from create_task() is driven by the test: no factory makes a task of it.
BY_HAND_FACTORIES = task_factories.rows(eager_cannot_apply="driven by hand: no task is made")


@pytest.mark.asyncio
@pytest.mark.parametrize("task_factory", BY_HAND_FACTORIES, indirect=True)
@pytest.mark.parametrize(("drive", "behaviour", "outcome"),
                         [(row[1], b, o) for row in BY_HAND for b, o in row[2].items()],
                         ids=[f"{row[0]}-{b}" for row in BY_HAND for b in row[2]])
async def test_an_async_def_callback_driven_by_hand(drive, behaviour, outcome, task_factory):
    calls = Calls()
    with Reports() as reports, ByHand(drive, calls):
        await calls.run(gated(calls, behaviour))
    answered, reported = outcome
    calls.check(answered)
    reports.check(reported)


@pytest.mark.asyncio
@pytest.mark.parametrize("task_factory", BY_HAND_FACTORIES, indirect=True)
@pytest.mark.parametrize("returns_coroutine", [False, True], ids=["async def", "plain, a coroutine"])
@pytest.mark.parametrize("entry", ["throw CancelledError", "close"])
async def test_an_entry_before_the_first_step_starts_nothing(entry, returns_coroutine, task_factory):
    calls = Calls()
    started, made = [], []

    async def hook(name, value, agent_name):
        started.append(name)

    def returning(*args):
        made.append(hook(*args))
        return made[-1]

    def drive(coroutine, calls):
        if entry == "close":
            assert coroutine.close() is None
        else:
            with pytest.raises(asyncio.CancelledError):
                coroutine.throw(asyncio.CancelledError())
        ended(coroutine)

    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with Reports() as reports, ByHand(drive, calls):
            await calls.run(returning if returns_coroutine else hook)
    assert started == []
    assert len(made) == (2 * CALLS if returns_coroutine else 0)  # each tool call and its result
    calls.check(answered=False)
    reports.check(None)
    assert not [w for w in warned if "never awaited" in str(w.message)]


# ---- a cancelled run cancels the callback it waits for ----

# The callback would wait this long if nothing cancelled it, and is told of the cancel within a
# loop turn or two when something does: the bound between tells the two apart on a busy machine.
WAITING = 30
TOLD_WITHIN = 3


def answering(text):
    return {"chat": {"text": [text], "finish_reason": "stop"}}


async def cancel_by(how, run):
    if how == "cancel()":
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
    else:
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.1):
                await run


async def within(seconds, condition):
    """Waits for `condition()` to hold, for at most `seconds`; whether it did."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    while not condition() and loop.time() < deadline:
        await asyncio.sleep(0.01)
    return condition()


def module_tasks():
    return [task for task in asyncio.all_tasks()
            if type(task.get_coro()).__name__ == "CallbackCoroutine"]


@pytest.mark.asyncio
# What the callback does once cancelled: lets the CancelledError out, catches it and answers
# late, or raises another exception in its clean-up.
@pytest.mark.parametrize("clean_up", ["lets it out", "answers late", "raises"])
@pytest.mark.parametrize("how", ["cancel()", "asyncio.timeout()"])
@pytest.mark.parametrize("hook", ["on_intent", "on_middleware_event"])
async def test_a_cancelled_run_cancels_the_async_def_callback_it_waits_for(model_server, hook, how,
                                                                           clean_up, task_factory):
    model_server.script(answering("[tool_call: search]\nquery: x\n[/tool_call]"),
                        answering("[response_text]Again.[/response_text]"))
    agent = TolvaneNative(RUNNABLE_TOOLS_IR)
    agent.set_openai_driver("key", model_server.openai_base_url)
    ran = []
    agent.register_tool("search", lambda arguments: (ran.append(arguments), '"found"')[1])
    loop = asyncio.get_running_loop()
    waiting, told, answered = asyncio.Event(), [], []

    async def callback(*args):
        # The hook waits at the tool call: on_intent's own, the middleware's "intent" event.
        event = args[0] if hook == "on_intent" else json.loads(args[0])["type"]
        if event not in ("tool_call", "intent") or waiting.is_set():
            return None
        waiting.set()
        try:
            await asyncio.sleep(WAITING)
        except asyncio.CancelledError:
            told.append(loop.time())
            if clean_up == "lets it out":
                raise
            if clean_up == "raises":
                raise Failure("in the clean-up")
            # An answer after the cancel goes nowhere: the tool would not run with it either.
            return json.dumps({"skip": True, "result": "late"})
        answered.append(event)

    getattr(agent, hook)(callback)
    with Reports() as reports:
        run = agent.run("hi", None)
        await asyncio.wait_for(waiting.wait(), TIMEOUT)
        cancelled = loop.time()
        await cancel_by(how, run)
        assert await within(TOLD_WITHIN, lambda: told), "the callback was not cancelled"
        assert told[0] - cancelled < TOLD_WITHIN
        assert await within(TOLD_WITHIN, lambda: not module_tasks())
        # A report reaches the loop's handler a turn after the task ended.
        assert await within(TOLD_WITHIN, lambda: reports.contexts or clean_up != "raises")
        for _ in range(3):
            await asyncio.sleep(0)
    # Its CancelledError is not reported; a failure of its clean-up is, once.
    if clean_up == "raises":
        assert [c["message"] for c in reports.contexts] == [f"{hook} callback raised"]
        assert type(reports.contexts[0]["exception"]) is Failure
    else:
        assert reports.contexts == []
    # The next run starts at once, from a session the cancelled run left sound.
    session = json.loads(await asyncio.wait_for(agent.run("again", None), TIMEOUT))
    assert session["turns"][-1]["model_response"] == "[response_text]Again.[/response_text]"
    messages = json.loads(model_server.requests[-1]["body"])["messages"]
    assert messages[-1] == {"role": "user", "content": "again"}
    assert all(message["content"] for message in messages)
    assert "late" not in json.dumps(session)
    assert (ran, answered) == ([], [])


class Awaited:
    """A task of the program's that awaits the run in a timeout scope without a deadline."""

    def __init__(self, run):
        self.run = run
        self.scope = None
        self.task = asyncio.ensure_future(self._await())

    async def _await(self):
        async with asyncio.timeout(None) as self.scope:
            return await self.run


def from_another_thread(awaited):
    cancelling = threading.Thread(target=awaited.run.cancel, args=("why",))
    cancelling.start()
    cancelling.join()


# Each way cancels the run of an Awaited, and gives the callback a CancelledError with these args.
CANCELS = [
    ("the run's cancel(msg)", lambda awaited: awaited.run.cancel("why"), ("why",)),
    ("the awaiting task's cancel(msg)", lambda awaited: awaited.task.cancel("why"), ("why",)),
    ("cancel() without a message", lambda awaited: awaited.run.cancel(), ()),
    ("cancel(msg) from another thread", from_another_thread, ("why",)),
    ("asyncio.timeout() expiring",
     lambda awaited: awaited.scope.reschedule(asyncio.get_running_loop().time()), ()),
]
# While the callback waits at its await, the test cancels; in the callback's first step, before
# its first await, the callback itself does (the thread's cancel comes while the step blocks on
# it), which an eager factory runs inside create_task().
MOMENTS = ["while it waits", "in its first step"]
# A cancel reaches the callback in this many turns of the loop, counted from when the test sees it
# waiting: the handles of the cancel, of the task's wake-up and of its step.
TURNS = 5


async def turns_until(condition):
    """The loop turns taken until `condition()` holds (at most TURNS + 1)."""
    for turns in range(TURNS + 1):
        if condition():
            return turns
        await asyncio.sleep(0)
    return TURNS + 1


@pytest.mark.asyncio
@pytest.mark.parametrize("task_factory", task_factories.rows(every=True), indirect=True)
@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize(("cancel", "args"), [row[1:] for row in CANCELS],
                         ids=[row[0] for row in CANCELS])
async def test_a_cancel_reaches_the_callback_at_its_await_with_its_message(model_server, cancel,
                                                                           args, moment,
                                                                           task_factory):
    model_server.script(answering("[tool_call: search]\nquery: x\n[/tool_call]"))
    agent = TolvaneNative(RUNNABLE_TOOLS_IR)
    agent.set_openai_driver("key", model_server.openai_base_url)
    ran = []
    agent.register_tool("search", lambda arguments: (ran.append(arguments), '"found"')[1])
    waiting, told = asyncio.Event(), []

    async def on_intent(name, value, agent_name):
        if name != "tool_call":
            return None
        if moment == "in its first step":
            cancel(awaited)
        waiting.set()
        try:
            await asyncio.sleep(WAITING)
        except asyncio.CancelledError as cancelled:
            told.append(cancelled.args)
            raise
        told.append("went on past its await")
        return json.dumps({"skip": True})

    agent.on_intent(on_intent)
    awaited = Awaited(agent.run("hi", None))
    await asyncio.wait_for(waiting.wait(), TIMEOUT)
    if moment == "while it waits":
        cancel(awaited)
    assert await turns_until(lambda: told) <= TURNS, "the callback was not cancelled"
    assert told == [args]
    with pytest.raises((asyncio.CancelledError, TimeoutError)):
        await asyncio.wait_for(awaited.task, TIMEOUT)
    assert await within(TOLD_WITHIN, lambda: not module_tasks())
    assert ran == []


@pytest.mark.asyncio
async def test_a_cancelled_run_lets_go_of_the_object_its_bound_method_hook_awaited_for(model_server,
                                                                                     task_factory):
    model_server.script(answering("[tool_call: search]\nquery: x\n[/tool_call]"))
    never = asyncio.Event()  # the program's, set by nobody

    class Owner:
        def __init__(self):
            self.agent = TolvaneNative(RUNNABLE_TOOLS_IR)
            self.agent.set_openai_driver("key", model_server.openai_base_url)
            self.agent.register_tool("search", lambda arguments: '"found"')
            self.agent.on_intent(self.on_intent)
            self.waiting = asyncio.Event()

        async def on_intent(self, name, value, agent_name):
            if name == "tool_call":
                self.waiting.set()
                await never.wait()

    owner = Owner()
    run = owner.agent.run("hi", None)
    await asyncio.wait_for(owner.waiting.wait(), TIMEOUT)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    gone = [weakref.ref(owner), weakref.ref(owner.agent)]
    del owner, run

    def freed():
        gc.collect()
        return all(ref() is None for ref in gone)

    assert await within(TOLD_WITHIN, freed)


# ---- a failure is reported once, and nothing else is said of the module's tasks ----

class ProgramsOwn(BaseException):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("failure", [GeneratorExit, ProgramsOwn])
async def test_a_failure_that_is_no_exception_is_reported_once(failure, task_factory):
    calls = Calls()

    async def on_intent(name, value, agent_name):
        if not calls.notice(name, value):
            await asyncio.sleep(0)
            raise failure()

    with Reports() as reports:
        await calls.run(on_intent)
    calls.check(answered=False)
    reports.check(failure)  # and no "Task exception was never retrieved"


def own_loop(factory):
    loop = asyncio.new_event_loop()
    loop.set_task_factory(factory)
    contexts = []
    loop.set_exception_handler(lambda _, context: contexts.append(context))
    return loop, contexts


@pytest.mark.parametrize("factory", task_factories.rows())
@pytest.mark.parametrize("failure", [KeyboardInterrupt, SystemExit])
def test_a_keyboard_interrupt_leaves_the_loop_and_is_reported_once(failure, factory):
    loop, contexts = own_loop(factory)
    calls = Calls()
    raised = failure()

    async def on_intent(name, value, agent_name):
        if name == "tool_call":
            raise raised

    async def batch():
        calls.agent.on_intent(on_intent)
        calls.agent.write_chunk("[tool_call: search]\nquery: 0\n[/tool_call]")
        calls.agent.end_stream()
        return json.loads(await calls.agent.process_intents())

    try:
        task = loop.create_task(batch())
        with pytest.raises(failure):
            loop.run_until_complete(task)
        # The program catches it, and its loop goes on: the run went on without an answer.
        assert loop.run_until_complete(asyncio.wait_for(task, TIMEOUT))["actions"]
        # The traceback held the frames of the loop that ran the callback's task: once they go,
        # so may the task, and asyncio would speak of an exception it held then.
        raised.__traceback__ = None
        del task
        gc.collect()
    finally:
        loop.close()
    assert calls.ran == [0]
    assert [(c["message"], c["exception"]) for c in contexts] == [("on_intent callback raised", raised)]


@pytest.mark.parametrize("factory", task_factories.rows(
    eager_cannot_apply="an eager factory starts the task inside create_task()"))
def test_a_loop_closed_with_a_callbacks_task_not_yet_started_says_nothing_of_it(factory):
    loop, contexts = own_loop(factory)
    calls = Calls()
    create = loop.create_task

    def create_task(coroutine, **options):
        task = create(coroutine, **options)
        if type(coroutine).__name__ == "CallbackCoroutine":
            loop.stop()  # before the task's first step
        return task

    async def on_intent(name, value, agent_name):
        raise AssertionError("never started")

    async def batch():
        calls.agent.on_intent(on_intent)
        calls.agent.write_chunk("[tool_call: search]\nquery: 0\n[/tool_call]")
        calls.agent.end_stream()
        await calls.agent.process_intents()

    loop.create_task = create_task
    task = loop.create_task(batch())
    loop.run_forever()
    task._log_destroy_pending = False  # the program's own task: what it says is the program's
    del task
    loop.close()
    gc.collect()
    assert contexts == []


@pytest.mark.asyncio
async def test_the_glue_names_its_code_as_the_modules():
    future = TolvaneNative(TOOLS_IR).process_intents()
    assert type(future).cancel.__code__.co_filename == "<_tolvane_sdk glue>"
    await asyncio.wait_for(future, TIMEOUT)
