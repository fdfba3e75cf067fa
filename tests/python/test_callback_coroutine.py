"""The native coroutine that runs an awaited callback on its event loop answers every entry Python
and asyncio use for a coroutine (send, throw, close, re-entry), whatever the callback does there:
answers, lets the failure out, raises another exception in its place, or recovers and answers.
Every row is driven through 20 calls of one object, and every answer must arrive intact: a
reference released twice or read after its release shows within a few calls."""

import asyncio
import gc
import json
import warnings

import pytest
from _tolvane_sdk import TolvaneNative

from agents import TOOLS_IR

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


class Reports:
    """What the running loop's exception handler receives while the block runs, the garbage of
    the callbacks' tasks collected at its end (asyncio speaks of a task as it goes)."""

    def __enter__(self):
        self.loop = asyncio.get_running_loop()
        self.contexts = []
        self.loop.set_exception_handler(lambda _, context: self.contexts.append(context))
        return self

    def __exit__(self, *exc_info):
        gc.collect()
        self.loop.set_exception_handler(None)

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


def body(calls, awaited, behaviour):
    async def on_intent(name, value, agent_name):
        if calls.notice(name, value):
            return None
        i = json.loads(value)["args"]["query"]
        try:
            await awaited(behaviour != "answers")
        except BaseException as failure:
            if behaviour == "raises":
                raise
            if behaviour == "replaces":
                raise Replacement(i) from failure
        return answer(i)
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
async def test_an_async_def_callback_driven_by_its_task(awaited, failure, behaviour):
    calls = Calls()
    with Reports() as reports:
        await calls.run(body(calls, awaited, behaviour))
    answered, reported = expected(behaviour, failure)
    calls.check(answered)
    reports.check(reported)


# The awaitable kinds asyncio accepts, returned by a plain function: each row makes the awaitable
# for a call, told how the call behaves.
def a_coroutine(loop, i, behaviour):
    async def coroutine():
        try:
            await a_future(behaviour != "answers")
        except Failure as failure:
            if behaviour == "raises":
                raise
            if behaviour == "replaces":
                raise Replacement(i) from failure
        return answer(i)
    return coroutine()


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
        try:
            yield from a_future(self.behaviour != "answers").__await__()
        except Failure as failure:
            if self.behaviour == "raises":
                raise
            if self.behaviour == "replaces":
                raise Replacement(self.i) from failure
        return answer(self.i)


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
async def test_an_awaitable_a_plain_function_returns(make, behaviour):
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
async def test_a_step_reached_again_from_inside_itself_is_refused(behaviour):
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
        i = json.loads(value)["args"]["query"]
        calls.gate = asyncio.get_running_loop().create_future()
        try:
            await calls.gate
        except BaseException as failure:
            if behaviour == "raises":
                raise
            if behaviour == "replaces":
                raise Replacement(i) from failure
        return answer(i)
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


@pytest.mark.asyncio
@pytest.mark.parametrize(("drive", "behaviour", "outcome"),
                         [(row[1], b, o) for row in BY_HAND for b, o in row[2].items()],
                         ids=[f"{row[0]}-{b}" for row in BY_HAND for b in row[2]])
async def test_an_async_def_callback_driven_by_hand(drive, behaviour, outcome):
    calls = Calls()
    with Reports() as reports, ByHand(drive, calls):
        await calls.run(gated(calls, behaviour))
    answered, reported = outcome
    calls.check(answered)
    reports.check(reported)


@pytest.mark.asyncio
@pytest.mark.parametrize("returns_coroutine", [False, True], ids=["async def", "plain, a coroutine"])
@pytest.mark.parametrize("entry", ["throw CancelledError", "close"])
async def test_an_entry_before_the_first_step_starts_nothing(entry, returns_coroutine):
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
