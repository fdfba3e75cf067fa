"""Seeded random interleavings of partial listeners and cancels.

Each seed makes one to three agent objects and runs one answer on each at once, streamed in
random pieces with random stalls. Listeners are set, set again and cleared at random moments from
the event loop, from threads and from inside other listeners (of the same object or another), and
runs are cancelled at random from the loop, from threads and from inside listeners. The rules:
a listener's deltas join to the run's answer from its first delta on (a listener that was
replaced and set again may hear the answer so far once more, nothing else repeats); a listener set
before the run and never replaced hears all of it; nothing reaches a listener after its run's
cancel returned, nor a listener set after that; no call made on the loop waits a second; every run
ends.

A failure names the seed and the rule. To replay one seed:
    TOLVANE_LISTENER_SEED=17 pytest tests/python/test_listener_interleavings.py
and to play more than the usual set: TOLVANE_LISTENER_SEEDS=1000.
"""

import asyncio
import itertools
import json
import os
import random
import threading
import time

import pytest
from _tolvane_sdk import TolvaneNative

SEED_ENV = "TOLVANE_LISTENER_SEED"
COUNT_ENV = "TOLVANE_LISTENER_SEEDS"
TIMEOUT = 30
# A call made on the loop returns in microseconds, and in at most a few hundred milliseconds on a
# machine whose cores are all busy with other work (0.33 s seen beside eight busy processes on
# eight cores); one that waits for a run waits for its answer, or for good.
LOOP_WAIT_LIMIT = 1.0
MAX_ACTIONS = 40

RUN_ENDS = "every run ends"
JOINS = "a listener's deltas join to the answer from its first delta on"
HEARS_ALL = "a listener set before the run and never replaced hears the whole answer"
AFTER_CANCEL = "nothing reaches a listener after its run's cancel returned"
CANCELLED_ANSWER = "a listener set after a cancel hears nothing of the cancelled answer"
LOOP_WAITS = "no call on the event loop waits a second"
ANSWERED = "a run that was not cancelled records its answer"


def ir_json():
    return json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "You are terse."}}}]})


def chunk(text=None, finish=None):
    delta = {} if text is None else {"content": text}
    return {"id": "c", "object": "chat.completion.chunk", "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


class Listener:
    """One partial listener as set on one object: what it heard, and when (in the round's order
    of events)."""

    def __init__(self, round_, target):
        self.round = round_
        self.target = target
        self.deltas = []  # (order, delta)
        self.calls = []   # order of each call
        self.installs = []  # (begun, ended) of each call that set it

    def __call__(self, kind, value, name):
        order = self.round.tick()
        self.calls.append(order)
        if kind == "response_text":
            self.deltas.append((order, json.loads(value)["delta"]))
        self.round.maybe_act(self.round.listener_rng(), actor=self)


class Target:
    """One agent object of the round and its run."""

    def __init__(self, round_, index):
        self.index = index
        self.agent = TolvaneNative(ir_json())
        self.agent.set_openai_driver("sk-test", f"{round_.server.url}/o{index}/v1")
        words = round_.rng.randint(15, 70)
        self.answer = " ".join(f"w{i}" for i in range(words))
        self.run = None
        self.cancelled_at = None   # the order at which the first effective cancel returned
        # (begun, ended, listener or None for a clear): when the call that set it began and when it
        # returned, since threads race to set listeners and it took effect somewhere between.
        self.changes = []
        self.initial = None        # the listener set before the run started
        self.finished = False

    def script(self, rng):
        steps, at = [], 0
        while at < len(self.answer):
            size = rng.randint(1, 12)
            steps.append({"sse": chunk(self.answer[at:at + size])})
            at += size
            stall = rng.random()
            if stall < 0.08:
                steps.append({"delay": rng.uniform(0.02, 0.08)})
            elif stall < 0.6:
                steps.append({"delay": rng.uniform(0, 0.003)})
        steps += [{"sse": chunk(finish="stop")}, {"write": "data: [DONE]\n\n"}]
        return {"path": f"/o{self.index}/v1/chat/completions", "steps": steps}


class Round:
    def __init__(self, server, seed):
        self.server = server
        self.seed = seed
        self.rng = random.Random(seed)
        self._order = itertools.count()
        self._lock = threading.Lock()
        self.actions = 0
        self.loop_waits = []
        self.listeners = []
        self.failures = []
        self.targets = [Target(self, i) for i in range(self.rng.randint(1, 3))]
        self._listener_rng = random.Random(seed * 7919 + 1)

    def tick(self):
        return next(self._order)

    def listener_rng(self):
        return self._listener_rng

    def fail(self, rule, detail):
        self.failures.append(f"seed {self.seed}: {rule}: {detail}")

    # ---- actions ----------------------------------------------------------------------------

    def maybe_act(self, rng, actor):
        chance = 0.06 if isinstance(actor, Listener) else 1.0
        if rng.random() >= chance:
            return
        with self._lock:
            if self.actions >= MAX_ACTIONS:
                return
            self.actions += 1
        target = rng.choice(self.targets)
        if isinstance(actor, Listener) and rng.random() < 0.5:
            target = actor.target  # its own object as often as another
        choice = rng.random()
        on_loop = actor == "loop"
        if choice < 0.45:
            self.set_listener(target, Listener(self, target), on_loop)
        elif choice < 0.7:
            again = actor if isinstance(actor, Listener) and actor.target is target else \
                self.last_set(target)
            if again is not None:
                self.set_listener(target, again, on_loop)
        elif choice < 0.8:
            self.clear(target, on_loop)
        elif choice < 0.9:
            self.cancel(target, on_loop)

    def last_set(self, target):
        with self._lock:
            for *_, listener in reversed(target.changes):
                return listener
        return None

    def timed(self, on_loop, what, call):
        started = time.monotonic()
        result = call()
        took = time.monotonic() - started
        if on_loop and took >= LOOP_WAIT_LIMIT:
            self.loop_waits.append(f"{what} took {took * 1000:.0f} ms")
        return result

    def set_listener(self, target, listener, on_loop=False):
        with self._lock:
            if listener not in self.listeners:
                self.listeners.append(listener)
        begun = self.tick()
        self.timed(on_loop, "on_intent_partial", lambda: target.agent.on_intent_partial(listener))
        ended = self.tick()
        with self._lock:
            listener.installs.append((begun, ended))
            target.changes.append((begun, ended, listener))

    def clear(self, target, on_loop=False):
        begun = self.tick()
        self.timed(on_loop, "clear_listeners", target.agent.clear_listeners)
        ended = self.tick()
        with self._lock:
            target.changes.append((begun, ended, None))

    def cancel(self, target, on_loop=False):
        run = target.run
        if run is None:
            return
        cancelled = self.timed(on_loop, "cancel", run.cancel)
        order = self.tick()
        if cancelled:
            with self._lock:
                if target.cancelled_at is None:
                    target.cancelled_at = order

    # ---- actors -----------------------------------------------------------------------------

    def all_finished(self):
        return all(t.finished for t in self.targets)

    async def loop_actor(self, rng):
        while not self.all_finished():
            await asyncio.sleep(rng.uniform(0, 0.015))
            if rng.random() < 0.5:
                self.maybe_act(rng, actor="loop")

    def thread_actor(self, rng, stop):
        while not stop.is_set():
            time.sleep(rng.uniform(0, 0.015))
            if rng.random() < 0.4:
                self.maybe_act(rng, actor="thread")

    async def play(self):
        for target in self.targets:
            self.server.script(target.script(self.rng))
            if self.rng.random() < 0.6:
                target.initial = Listener(self, target)
                self.set_listener(target, target.initial)
        for target in self.targets:
            target.run = target.agent.run("hi", None)

        async def finish(target):
            try:
                session = json.loads(await asyncio.wait_for(target.run, TIMEOUT))
                if target.cancelled_at is None:
                    response = session["turns"][-1]["model_response"]
                    if response != target.answer:
                        self.fail(ANSWERED, f"object {target.index}: {response!r}")
            except asyncio.CancelledError:
                if target.cancelled_at is None:
                    target.cancelled_at = self.tick()  # cancelled by wait_for's own timeout
            except asyncio.TimeoutError:
                self.fail(RUN_ENDS, f"object {target.index} within {TIMEOUT} s")
            finally:
                target.finished = True

        stop = threading.Event()
        threads = [threading.Thread(target=self.thread_actor,
                                    args=(random.Random(self.seed * 31 + i), stop))
                   for i in range(self.rng.randint(0, 2))]
        for thread in threads:
            thread.start()
        try:
            await asyncio.gather(self.loop_actor(random.Random(self.seed * 17)),
                                 *(finish(t) for t in self.targets))
        finally:
            stop.set()
            for thread in threads:
                await asyncio.to_thread(thread.join, TIMEOUT)
        # A listener called after the runs ended would still be counted: let the threads that
        # may be inside one (a cancelled run's) come out.
        await asyncio.sleep(0.01)

    # ---- the rules --------------------------------------------------------------------------

    def check(self):
        for waited in self.loop_waits:
            self.fail(LOOP_WAITS, waited)
        for listener in self.listeners:
            self.check_listener(listener)
        for target in self.targets:
            self.check_whole_answer(target)

    def check_listener(self, listener):
        target = listener.target
        answer = target.answer
        heard = 0        # how much of the answer the listener has heard in this hearing
        started = None   # the order after which the pass that began this hearing took it
        for order, delta in listener.deltas:
            if not delta:
                continue
            if started is not None and answer[heard:].startswith(delta):
                heard += len(delta)
                continue
            # A new hearing: the answer so far, allowed first and after the listener was set
            # again once something else had replaced it.
            if not answer.startswith(delta):
                self.fail(JOINS, f"object {target.index}: {delta!r} after "
                                 f"{answer[:heard]!r} (answer {answer!r})")
                return
            if started is not None and not self.replaced_and_set_again(listener, started, order):
                self.fail(JOINS, f"object {target.index}: the answer heard again: {delta!r} "
                                 f"after {answer[:heard]!r}")
                return
            heard, started = len(delta), self.pass_began(listener, order)
        cancelled_at = target.cancelled_at
        if cancelled_at is not None:
            late = [order for order in listener.calls if order > cancelled_at]
            if listener.installs and min(begun for begun, _ in listener.installs) > cancelled_at \
                    and late:
                self.fail(CANCELLED_ANSWER, f"object {target.index}: {len(late)} calls")
            # A call that had begun as cancel() came is counted after it when the interpreter
            # switched threads before the listener's first line: one such call, no more.
            if len(late) > 1:
                self.fail(AFTER_CANCEL, f"object {target.index}: {len(late)} calls after it")

    def pass_began(self, listener, order):
        # The order after which the pass that called the listener at `order` took it. A pass
        # delivers to the listener set as it begins, and the call takes its order only once its
        # thread holds the interpreter lock: a clear or another listener set may come, and
        # return, in between (the call may then set this listener again, and the next pass
        # catches the new setting up). The passes of one object run one at a time, and each pass
        # of these plain answers delivers one event, so this pass began after the call of the
        # object's listeners before this one; it took this listener after a setting of it began.
        target = listener.target
        before = [earlier for other in self.listeners if other.target is target
                  for earlier in other.calls if earlier < order]
        first_set = min((begun for begun, _ in listener.installs), default=-1)
        return max([first_set, *before])

    def replaced_and_set_again(self, listener, since, until):
        # Something else set (or a clear) that may have taken effect after the hearing began, and
        # a setting of this listener that may have taken effect after that and before `until`.
        for begun, ended, other in listener.target.changes:
            if other is listener or ended < since or begun > until:
                continue
            if any(again_ended > begun and again_begun < until
                   for again_begun, again_ended in listener.installs):
                return True
        return False

    def check_whole_answer(self, target):
        first = target.initial
        if target.cancelled_at is not None or first is None:
            return
        if any(other is not first for *_, other in target.changes):
            return
        heard = "".join(delta for _, delta in first.deltas)
        if heard != target.answer:
            self.fail(HEARS_ALL, f"object {target.index}: heard {heard!r} of {target.answer!r}")


def seeds():
    if os.environ.get(SEED_ENV):
        return [int(os.environ[SEED_ENV])]
    return list(range(int(os.environ.get(COUNT_ENV, "40"))))


@pytest.mark.asyncio
@pytest.mark.parametrize("seed", seeds(), ids=lambda seed: f"seed{seed}")
async def test_listeners_and_cancels_in_random_interleavings(model_server, seed):
    round_ = Round(model_server, seed)
    await round_.play()
    round_.check()
    assert not round_.failures, "\n".join(round_.failures[:5]) + \
        f"\nreplay: {SEED_ENV}={seed} pytest {__file__}"


# ---- the checker itself ------------------------------------------------------------------------

class UnusedAgent:
    """An object whose listeners the checker's own test sets by hand: its calls change nothing."""

    def on_intent_partial(self, listener):
        pass

    def clear_listeners(self):
        pass


class PlayedTarget:
    """One object in a round played by hand, with no model and no run."""

    def __init__(self, answer):
        self.index = 0
        self.agent = UnusedAgent()
        self.answer = answer
        self.changes = []
        self.cancelled_at = None


def played_round(steps):
    """A round whose bookkeeping is played by hand, in order: ("set", name), ("clear",) and
    ("hear", name, delta), a call of that listener with that delta. The round and its listeners
    by name."""
    round_ = Round.__new__(Round)
    round_.seed, round_.failures, round_.listeners = "played", [], []
    round_._order, round_._lock = itertools.count(), threading.Lock()
    target = PlayedTarget("w0 w1 w2")
    round_.targets = [target]
    listeners = {}
    for step in steps:
        if step[0] == "clear":
            round_.clear(target)
            continue
        listener = listeners.setdefault(step[1], Listener(round_, target))
        if step[0] == "set":
            round_.set_listener(target, listener)
        else:
            order = round_.tick()
            listener.calls.append(order)
            listener.deltas.append((order, step[2]))
    return round_, listeners


# A listener heard the answer so far twice: legitimate only when something else set or a clear may
# have come between its hearings and the listener was set again after that.
CHECKER_ROWS = [
    # A pass takes the listener as it begins and calls it once its thread holds the interpreter
    # lock: meanwhile a clear came and returned; the call (the first hearing) sets it again, and
    # the next pass catches the new setting up. Seen beside a heavy compile load.
    ("cleared while its pass waited to call it, set again from that call",
     [("set", "m"), ("hear", "m", "w0"), ("set", "l"), ("clear",), ("hear", "l", "w0 w1"),
      ("set", "l"), ("hear", "l", "w0 w1")], False),
    ("cleared and set again between its hearings",
     [("set", "l"), ("hear", "l", "w0"), ("clear",), ("set", "l"), ("hear", "l", "w0 w1")], False),
    ("set again while set",
     [("set", "l"), ("hear", "l", "w0"), ("set", "l"), ("hear", "l", "w0 w1")], True),
    ("replaced and set again before the delivery that came before its first hearing",
     [("set", "l"), ("set", "m"), ("set", "l"), ("hear", "m", "w0"), ("hear", "l", "w0 w1"),
      ("hear", "l", "w0 w1")], True),
    ("something else set before it was first set",
     [("set", "m"), ("set", "l"), ("hear", "l", "w0"), ("hear", "l", "w0")], True),
]


@pytest.mark.parametrize("steps,flagged", [row[1:] for row in CHECKER_ROWS],
                         ids=[row[0] for row in CHECKER_ROWS])
def test_the_checker_allows_the_answer_again_only_after_a_replacement(steps, flagged):
    round_, listeners = played_round(steps)
    round_.check_listener(listeners["l"])
    assert bool(round_.failures) == flagged, round_.failures
