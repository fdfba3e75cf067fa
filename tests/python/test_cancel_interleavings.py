"""Seeded random cancels, each at one step a run can be at.

Each seed makes one or two agent objects (block or native tool protocol; an OpenAI-compatible
endpoint, or Gemini) and starts a run on each whose scripted answers hold text, one to four tool
calls (a tool that returns at once, one that waits a while for the event loop, one declared but
never registered, which fails) and sometimes a helper call whose helper streams its own answer.
The objects have plain or `async def` middleware hooks, on_intent and sub-engine callbacks, and a
partial listener. One step of each run is picked at random and the run's future is cancelled
there: from the event loop, from a thread of its own, or from inside the callback or tool of that
step. The steps: the request sent, the response's head, each chunk (the stream held there), the
last chunk (the answer's last pass), each intent of the batch, each tool while it runs, each
middleware event, each sub-engine callback, the helper's stream. Then a next run on the same
object, with a fresh input and answers of its own, and a fresh object given the session exported
at the cancel runs the same input, to compare with.

A few seeds fill the blocking pool with tools of other objects first: the run's tool waits in
the pool's queue while one of those tools cancels the run and returns, which frees a thread, and
every runtime thread is held meanwhile (by blocking partial listeners of other objects), so the
cancellation cannot reach the run's own thread before the freed one takes the tool. A few let the
callback of the step block beside as many blocking plain hooks of other objects as the runtime
has threads, while a companion object's run must finish.

The rules, after every cancel:
  - after cancel() returned, no callback or tool of the cancelled run starts: each takes a
    number in the round's order of events as its first line (an `async def` callback as the first
    line of its body), and the canceller takes one as cancel() returns; the runs are told apart
    by their texts (each run's input, answers and tool arguments carry a tag of their own);
  - the session exported by the canceller right after cancel() returned is the session once the
    run's future has finished;
  - the future raises CancelledError (or had finished before the cancel, which is noted);
  - the next run sends what the fresh object sends, runs only its own tools, and ends with the
    fresh object's session: the exported session plus its own turns;
  - every run ends within the time limit;
  - plain hooks that block, one per runtime thread, do not keep another object's run from ending.

A failure names the seed and the rule. To replay one seed:
    TOLVANE_CANCEL_SEED=17 pytest tests/python/test_cancel_interleavings.py
to play more than the usual set: TOLVANE_CANCEL_SEEDS=1000; and to play beside busy processes
that take the CPU from the engine's threads at random moments: TOLVANE_CANCEL_HOG=2 (that many).
"""

import asyncio
import contextlib
import itertools
import json
import os
import random
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

import pytest
from _tolvane_sdk import TolvaneNative

SEED_ENV = "TOLVANE_CANCEL_SEED"
COUNT_ENV = "TOLVANE_CANCEL_SEEDS"
HOG_ENV = "TOLVANE_CANCEL_HOG"
SEEDS = 400  # about 18 s on an 8-core machine once every run behaves
TIMEOUT = 30  # one seed, every run and every wait in it
CROWD_LIMIT = 5  # how long a companion's run may take while plain hooks block
POOL_THREADS = 512  # the blocking pool's bound
# A forced switch of the interpreter lock between the engine's call of a callback and the
# callback's first line would make a callback begun before a cancel look begun after it. With
# this interval a switch is forced only on a thread that held the lock that long.
SWITCH_INTERVAL = 0.5

RUN_ENDS = "every run ends within the time limit"
REACHED = "the run reaches the step it is to be cancelled at"
AFTER_CANCEL = "no callback or tool of a cancelled run starts after cancel() returned"
EXPORTED = "the session exported right after cancel() returned is the session once the run ended"
CANCELLED = "the awaited future of a cancelled run raises CancelledError"
NEXT_REQUESTS = "the next run sends what a fresh object given the exported session sends"
NEXT_TOOLS = "the next run runs only its own tools"
NEXT_SESSION = "the next run's session is the exported session plus its own turns"
STALLED = "plain hooks that block do not stall other objects' runs"

TOOLS = ("quick", "slow", "absent")  # "absent" is never registered: its calls fail
# Callbacks that only a cancelled run makes (the next run calls no failing or waiting tool, and
# no helper unless the exported session left one active): whatever they carry, they are its.
HELPER_KINDS = {"mw:sub_engine_start", "mw:sub_engine_complete", "mw:intent:helper_call",
                "intent:helper_call", "mw:intent:helper_result", "intent:helper_result", "sub:start",
                "sub:complete", "partial:helper_call"}
FIRST_RUN_ONLY = {"mw:error", "mw:intent:tool_error", "intent:tool_error", "tool:slow"} | HELPER_KINDS

MINIMAL_MODEL = {"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                   "prompt": {"type": "literal", "value": "You answer."}}}
COMPANION_IR = json.dumps({"name": "companion", "modelConfig": [MINIMAL_MODEL]})
FILLER_IR = json.dumps({"name": "filler", "tools": [
    {"name": "wait", "params": {"key": {"type": "string", "optional": False}}, "returns": "string"}]})
FILLER_CALL = '[tool_call: wait]\nkey: "filler"\n[/tool_call]'


# ---- the agents and their answers -------------------------------------------------------------

def agent_ir(server, provider, mode, prefix):
    def config(model, prompt, protocol=None):
        if provider == "openai":
            spec = {"type": "openai", "modelName": model}
        else:
            url = f"{server.url}{prefix}/v1beta/models/{model}:streamGenerateContent?alt=sse"
            spec = {"type": "gemini", "modelName": model,
                    "config": {"type": "literal", "value": {"url": url}}}
        default = {"model": spec, "prompt": {"type": "literal", "value": prompt}}
        if protocol:
            default["toolProtocol"] = protocol
        return [{"defaultConfig": default}]

    return json.dumps({
        "name": "desk",
        "modelConfig": config("desk-model", "You answer.", "native" if mode == "native" else None),
        "tools": [{"name": name, "params": {"key": {"type": "string", "optional": False}},
                   "returns": "string"} for name in TOOLS],
        "helpers": [{"name": "scribe", "description": "Writes notes.",
                     "modelConfig": config("scribe-model", "You write notes.")}]})


def answer_paths(provider, prefix):
    """The request path of the object's own answers and of its helper's."""
    if provider == "openai":
        return {"desk": f"{prefix}/v1/chat/completions", "scribe": f"{prefix}/v1/chat/completions"}
    return {model: f"{prefix}/v1beta/models/{model}-model:streamGenerateContent?alt=sse"
            for model in ("desk", "scribe")}


def new_agent(server, provider, mode, prefix):
    agent = TolvaneNative(agent_ir(server, provider, mode, prefix))
    if provider == "openai":
        agent.set_openai_driver("sk-cancel", f"{server.url}{prefix}/v1")
    else:
        agent.set_gemini_driver("g-cancel")
    return agent


def tool_result(name, arguments):
    return json.dumps({"key": json.loads(arguments)["key"], "by": name})


def openai_event(delta, finish=None):
    chunk = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m",
             "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return f"data: {json.dumps(chunk)}\n\n"


def gemini_event(parts, finish=None):
    candidate = {"content": {"role": "model", "parts": parts}, "index": 0}
    if finish:
        candidate["finishReason"] = finish
    return f"data: {json.dumps({'candidates': [candidate]})}\r\n\r\n"


def stream_writes(provider, pieces):
    """One write per piece, a text or a native call ("call", name, args, id); the finish (and
    OpenAI's [DONE]) go with the last piece, as a server's last bytes often come together."""
    writes, calls = [], 0
    for piece in pieces:
        if piece[0] == "text":
            writes.append(openai_event({"content": piece[1]}) if provider == "openai"
                          else gemini_event([{"text": piece[1]}]))
            continue
        _, name, args, call_id = piece
        if provider == "openai":
            writes.append(openai_event({"tool_calls": [{
                "index": calls, "id": call_id, "type": "function",
                "function": {"name": name, "arguments": json.dumps(args)}}]}))
        else:
            writes.append(gemini_event([{"functionCall": {"name": name, "args": args}}]))
        calls += 1
    if provider == "openai":
        writes[-1] += openai_event({}, "tool_calls" if calls else "stop") + "data: [DONE]\n\n"
    else:
        writes[-1] += gemini_event([], "STOP")
    return writes


def scripted(path, writes, hold=None, match=None):
    """A scripted response; `hold` ("request" | "head" | "chunk", k) holds it before its head,
    after its head, or after its k-th write."""
    steps = [{"write": write} for write in writes]
    response = {"path": path, "steps": steps}
    if hold is not None:
        steps.insert(hold[1], {"hold": True})
        response["head_with_body"] = hold[0] == "request"
    if match is not None:
        response["match"] = match
    return response


class Answers:
    """The scripted answers of one run, in the order they are asked for: (name, model, pieces,
    markers). A piece's marker (kind, text) is what the partial listener first hears in the pass
    of that piece, when it hears anything."""

    def __init__(self, provider, mode):
        self.provider, self.native = provider, mode == "native"
        self.order = []

    def add(self, name, model, pieces, markers):
        self.order.append((name, model, pieces, markers))

    def call(self, tool, key):
        if self.native:
            return ("call", f"tool_{tool}", {"key": key}, f"call-{key}"), None
        return ("text", f'[tool_call: {tool}]\nkey: "{key}"\n[/tool_call]\n'), ("partial:tool_call", key)

    def helper(self, note):
        if self.native:
            return ("call", "helper_scribe", {"input": note}, f"call-{note.replace(' ', '-')}"), None
        return ("text", f'[helper_call: scribe]\ninput: "{note}"\n[/helper]\n'), \
            ("partial:helper_call", note)

    def text(self, words, opening):
        """The pieces of one answer text, a word of its own in each."""
        pieces, markers = [], []
        for j, word in enumerate(words):
            text = f"{opening} {word}" if j == 0 else f" {word}"
            if not self.native:
                text = ("[response_text]" if j == 0 else "") + text + \
                    ("[/response_text]\n" if j == len(words) - 1 else "")
            pieces.append(("text", text))
            markers.append(None if self.native else ("partial:response_text", word))
        return pieces, markers

    def scripts(self, paths, hold=None, match=None):
        """`hold`: (answer name, where, k) or None."""
        return [scripted(paths[model], stream_writes(self.provider, pieces),
                         hold[1:] if hold and hold[0] == name else None, match)
                for name, model, pieces, _ in self.order]

    def names(self):
        return [name for name, *_ in self.order]

    def pieces(self, name):
        return next(pieces for n, _, pieces, _ in self.order if n == name)

    def markers(self, name):
        return next(markers for n, _, _, markers in self.order if n == name)


# ---- where a run is cancelled ---------------------------------------------------------------

class Gate:
    """Opened once, from any thread; waited on from threads and from the event loop."""

    def __init__(self, loop):
        self._loop = loop
        self._event = threading.Event()
        self._opened = asyncio.Event()

    def open(self):
        self._event.set()
        try:
            self._loop.call_soon_threadsafe(self._opened.set)
        except RuntimeError:
            pass  # the loop is closed: nobody waits there any more

    def is_open(self):
        return self._event.is_set()

    def wait(self, timeout):
        return self._event.wait(max(timeout, 0))

    async def wait_async(self):
        await self._opened.wait()


class Counter:
    """Counts to `goal`, then opens its gate."""

    def __init__(self, loop, goal):
        self.gate = Gate(loop)
        self._goal = goal
        self._count = 0
        self._lock = threading.Lock()
        if goal <= 0:
            self.gate.open()

    def add(self):
        with self._lock:
            self._count += 1
            reached = self._count == self._goal
        if reached:
            self.gate.open()


@dataclass
class Trap:
    """The step a run is cancelled at: the first call of the callback kind `kind` (see
    Target.hear) that the run makes with `marker` in what it is given, or for "server" what the
    server reports: a held stream, or the first answer written to its end."""
    kind: str
    marker: str = ""
    canceller: str = "loop"  # "loop", "thread", "inside" (the callback itself) or "filler"
    blocks: bool = True  # the callback waits until the cancel is through
    server_event: str = ""  # "held" or "completed", for "server"
    hold: tuple = None  # (answer name, "request" | "head" | "chunk", k) of a held stream
    reached: Gate = None
    go: Gate = None  # what a canceller on another thread waits for: `reached`, or later
    done: Gate = None
    sprung: bool = False
    abandoned: bool = False
    held_request: int = None

    def describe(self):
        where = f"{self.server_event} {self.hold or ''}" if self.kind == "server" \
            else f"{self.kind} {self.marker!r}"
        return f"{where.strip()} ({self.canceller}{', blocking' if self.blocks else ''})"


class Plan:
    """What one object is and does, and where its first run is cancelled; drawn from the seed.
    `kind` is "pool" or "crowd" for the seeds that fill the blocking pool or block plain hooks
    beside the run."""

    def __init__(self, rng, kind, tag1, tag2):
        self.tag1, self.tag2 = tag1, tag2
        self.provider = "openai" if kind == "pool" or rng.random() < 0.75 else "gemini"
        self.mode = "block" if kind == "pool" else rng.choice(["block", "native"])
        styles = [None, "plain", "async"]
        # The pool's seeds have no hooks: with every blocking thread taken, a hook might have to
        # wait for one.
        self.intent_style = None if kind == "pool" else "plain" if kind == "crowd" else rng.choice(styles)
        self.middleware_style = None if kind == "pool" else rng.choice(styles)
        self.listening = kind == "pool" or rng.random() < (0.8 if self.mode == "block" else 0.2)
        self.helper = kind != "pool" and rng.random() < 0.35
        self.sub_style = rng.choice(styles) if self.helper else None
        self.next_at_once = rng.random() < 0.4
        self.note = f"{tag1} note"
        self.calls = [("quick", f"{tag1}k0")] if kind == "pool" else \
            [(rng.choice(TOOLS), f"{tag1}k{j}") for j in range(rng.randint(1, 4))]
        family = self.pick_family(rng) if kind is None else None
        # Many blocks make the answer's last pass long.
        self.pad = 0 if self.mode == "native" or kind == "pool" else \
            rng.randint(60, 200) if family == "last" else rng.choice([0, 0, 0, 20])
        self.first = self.first_answers(rng)
        self.trap = self.pick_trap(rng, kind, family)

    def first_answers(self, rng):
        answers = Answers(self.provider, self.mode)
        words = [f"a1w{j}" for j in range(rng.randint(2, 4))]
        pieces, markers = answers.text(words, f"{self.tag1} checking")
        if self.pad:
            pieces.append(("text", "".join(f"[response_text]{self.tag1} pad{j}[/response_text]\n"
                                           for j in range(self.pad))))
            markers.append(None)
        actions = [answers.call(tool, key) for tool, key in self.calls]
        if self.helper:
            actions.insert(rng.randint(0, len(actions)), answers.helper(self.note))
        answers.add("first", "desk", pieces + [piece for piece, _ in actions],
                    markers + [marker for _, marker in actions])
        if self.helper:
            # The helper speaks the block protocol whatever its caller's.
            helper = Answers(self.provider, "block")
            answers.add("helper", "scribe", *helper.text(["hw0", "hw1"], f"{self.tag1} scribe"))
        answers.add("last", "desk", *answers.text(["a2w0", "a2w1"], f"{self.tag1} done"))
        return answers

    def second_answers(self, helper_active):
        """The next run's answers; the helper's first when the exported session left it active,
        which makes it take the next input."""
        answers = Answers(self.provider, self.mode)
        if helper_active:
            helper = Answers(self.provider, "block")
            answers.add("helper", "scribe", *helper.text(["hw0"], f"{self.tag2} scribe"))
        pieces, markers = answers.text(["b1w0"], f"{self.tag2} checking")
        call, marker = answers.call("quick", f"{self.tag2}k0")
        answers.add("first", "desk", pieces + [call], markers + [marker])
        answers.add("last", "desk", *answers.text(["b2w0"], f"{self.tag2} done"))
        return answers

    def callback_steps(self):
        """(kind, marker) of the callbacks and tools the first run calls, each once."""
        intents = [(name, key) for _, key in self.calls for name in ("tool_call", "tool_result")]
        failing = any(tool == "absent" for tool, _ in self.calls)
        if failing:
            intents.append(("tool_error", ""))
        if self.helper:
            intents += [("helper_call", self.note), ("helper_result", self.note)]
        intents.append(("response_text", "a2w0"))
        steps = [(f"tool:{tool}", key) for tool, key in self.calls if tool != "absent"]
        if self.intent_style:
            steps += [(f"intent:{name}", marker) for name, marker in intents]
        if self.middleware_style:
            steps += [(f"mw:intent:{name}", marker) for name, marker in intents]
            steps += [(f"mw:{event}", "")
                      for event in ("run_start", "llm_start", "llm_end", "run_complete")]
            steps += [("mw:error", "")] if failing else []
            # The hook hears a helper's start only where a sub-engine callback is set.
            steps += [("mw:sub_engine_complete", "")] if self.helper else []
            steps += [("mw:sub_engine_start", "")] if self.sub_style else []
        if self.sub_style:
            steps += [("sub:start", ""), ("sub:complete", "")]
        return steps

    def pick_family(self, rng):
        weights = {"server": 20, "last": 20, "callback": 45 if self.callback_steps() else 0,
                   "listener": 15 if self.mode == "block" and self.listening else 0}
        return rng.choices(list(weights), list(weights.values()))[0]

    def pick_trap(self, rng, kind, family):
        away = rng.choice(["loop", "thread"])
        anywhere = rng.choice(["inside", "loop", "thread"])
        if kind == "pool":
            # As the listener hears the call, the run's tool is on its way to the pool's queue.
            return Trap("partial:tool_call", self.calls[-1][1], canceller="filler", blocks=False)
        if kind == "crowd":
            return Trap(*rng.choice([s for s in self.callback_steps() if s[0].startswith("intent:")]),
                        canceller=away)
        if family == "server":
            name = rng.choice(self.first.names())
            where = rng.choice(["request", "head", "chunk"])
            k = rng.randint(1, len(self.first.pieces(name)) - 1) if where == "chunk" else 0
            return Trap("server", server_event="held", hold=(name, where, k), canceller=away)
        if family == "last":
            # The listener hears the last piece in the pass before the last one, on the run's
            # own thread; the server tells it only once the answer is out.
            if self.mode == "block" and self.listening and rng.random() < 0.7:
                return Trap(*self.first.markers("first")[-1], canceller=away, blocks=False)
            return Trap("server", server_event="completed", canceller=away, blocks=False)
        if family == "listener":
            markers = [m for name in ("first", "last") for m in self.first.markers(name) if m]
            return Trap(*rng.choice(markers), canceller=anywhere)
        return Trap(*rng.choice(self.callback_steps()), canceller=anywhere)

    def summary(self):
        hooks = ", ".join(f"{what} {style}" for what, style in
                          [("on_intent", self.intent_style), ("middleware", self.middleware_style),
                           ("sub-engine", self.sub_style)] if style)
        calls = ", ".join(tool for tool, _ in self.calls) + (" + helper" if self.helper else "")
        padding = f", {self.pad} padding blocks" if self.pad else ""
        return (f"{self.provider} {self.mode}, calls {calls}{padding}; "
                f"{hooks or 'no hooks'}{', listener' if self.listening else ''}; cancelled at "
                f"{self.trap.describe()}{', next run at once' if self.next_at_once else ''}")


# ---- one object of the round ----------------------------------------------------------------

@dataclass
class Heard:
    """A callback or tool call as it began."""
    order: int
    run: object  # 1 (the cancelled run), 2 (the next run) or None (nothing tells)
    kind: str
    text: str


class Target:
    """One agent object: its first run, cancelled at the plan's step, and the next run."""

    def __init__(self, round_, index, rng, kind):
        self.round = round_
        self.index = index
        self.prefix = f"/o{index}"
        self.tag1, self.tag2 = f"R1x{round_.seed}x{index}y", f"R2x{round_.seed}x{index}y"
        self.plan = Plan(rng, kind, self.tag1, self.tag2)
        self.trap = self.plan.trap
        self.lock = threading.Lock()
        self.heard = []
        self.run_starts = 0
        self.agent = self.run1 = self.run2 = self.second = None
        self.cancel_returned = self.cancelled_at = self.exported = None
        self.cancelled_on_loop = False
        self.next_started_at = None
        self.first_outcome = None
        self.first_over = False
        self.helper_active = False  # the session exported at the cancel left the helper active

    def fail(self, rule, detail):
        self.round.fail(rule, f"object {self.index}: {detail}")

    def summary(self):
        return f"object {self.index}: {self.plan.summary()}; {self.first_outcome or 'not cancelled'}"

    # ---- the callbacks ----

    def build(self):
        plan = self.plan
        agent = new_agent(self.round.server, plan.provider, plan.mode, self.prefix)
        for name in ("quick", "slow"):
            agent.register_tool(name, self.tool(name))
        if plan.intent_style:
            agent.on_intent(self.callback(plan.intent_style,
                                          lambda name, value, _: (f"intent:{name}", value)))
        if plan.middleware_style:
            agent.on_middleware_event(self.callback(plan.middleware_style, middleware_call))
        if plan.listening:
            agent.on_intent_partial(self.callback("plain",
                                                  lambda kind, value, _: (f"partial:{kind}", value)))
        if plan.sub_style:
            agent.on_sub_engine_start(self.callback(plan.sub_style,
                                                    lambda _, session: ("sub:start", session)))
            agent.on_sub_engine_complete(self.callback(plan.sub_style,
                                                       lambda _, session: ("sub:complete", session)))
        return agent

    # Each callback and tool takes its number first, before anything that might let another thread
    # run (a lock another thread holds would): a cancel that came in between would otherwise
    # look as if it had come first.

    def callback(self, style, call_of):
        """A plain or `async def` callback that tells what it heard; `call_of` makes its
        arguments (kind, text)."""
        if style == "plain":
            def heard(*args):
                order = self.round.tick()
                self.hear(order, *call_of(*args))
            return heard

        async def heard_async(*args):
            order = self.round.tick()
            await self.hear_async(order, *call_of(*args))
        return heard_async

    def tool(self, name):
        def call(arguments):
            order = self.round.tick()
            with self.round.busy():
                trap = self.note(order, f"tool:{name}", arguments)
                if trap is not None:
                    self.spring(trap)
                elif name == "slow":
                    self.round.wait_for_loop()
                return tool_result(name, arguments)
        return call

    def hear(self, order, kind, text):
        with self.round.busy():
            trap = self.note(order, kind, text)
            if trap is not None:
                self.spring(trap)

    async def hear_async(self, order, kind, text):
        with self.round.busy():
            trap = self.note(order, kind, text)
            if trap is None:
                return
            if trap.canceller == "inside" or not trap.blocks:
                self.spring(trap)
                return
            trap.reached.open()
            waiter = asyncio.ensure_future(trap.done.wait_async())
            await asyncio.wait({waiter}, timeout=self.round.remaining())
            waiter.cancel()

    def note(self, order, kind, text):
        """Records a callback or tool that began as `order`; the trap, when this is the run's
        step."""
        with self.lock:
            run = self.run_of(kind, text, order)
            self.heard.append(Heard(order, run, kind, text))
            trap = self.trap
            if run != 1 or trap.sprung or trap.kind != kind or trap.marker not in text:
                return None
            trap.sprung = True
            return trap

    def run_of(self, kind, text, order):
        if self.tag2 in text:
            return 2
        if kind in FIRST_RUN_ONLY and not (self.helper_active and kind in HELPER_KINDS):
            return 1
        if kind == "mw:run_start":  # its session does not hold the run's input yet
            self.run_starts += 1
            return 1 if self.run_starts == 1 else 2
        if self.tag1 in text:
            return 1
        # Nothing tells (an answer of calls has no value at llm_end): the first run's until the
        # next one begins.
        return 1 if self.next_started_at is None or order < self.next_started_at else None

    def spring(self, trap):
        trap.reached.open()
        if trap.canceller == "inside":
            self.cancel()
        elif trap.blocks:
            trap.done.wait(self.round.remaining())

    # ---- the cancel ----

    def cancel(self, export=True):
        """Cancels the first run and exports the session at once (a filler leaves the export to
        the loop, to free its thread at once)."""
        cancelled = self.run1.cancel()
        at = self.round.tick()
        with self.lock:
            self.cancel_returned, self.cancelled_at = cancelled, at
            self.cancelled_on_loop = threading.current_thread() is threading.main_thread()
        if export:
            self.export_at_cancel()
        self.trap.done.open()

    def export_at_cancel(self):
        try:
            exported = self.agent.export_session()
        except RuntimeError as error:
            exported = None
            self.fail(EXPORTED, f"export_session right after the cancel raised {error!r}")
        with self.lock:
            self.exported = exported

    def cancel_from_thread(self, trigger, export=True):
        if trigger.wait(self.round.remaining()) and not self.trap.abandoned:
            self.cancel(export)

    def wait_for_server(self, event_name):
        """Waits until the server reports `event_name` on a request of the first run ("held":
        any, since only the trap's answer holds; "completed": its first answer), or the run ends
        without it: the request's index, or None."""
        state = self.round.server.state
        paths = answer_paths(self.plan.provider, self.prefix)
        found = []

        def seen():
            if event_name == "held":
                candidates = [i for i, r in enumerate(state.requests) if r["path"] in paths.values()]
            else:
                candidates = [i for i, r in enumerate(state.requests) if r["path"] == paths["desk"]][:1]
            found.extend(event["request"] for event in state.events
                         if event["request"] in candidates and event["event"] == event_name)
            return bool(found) or self.first_over or self.trap.abandoned
        with state.lock:
            state.lock.wait_for(seen, self.round.remaining())
        return found[0] if found else None

    def watch_server(self):
        """Opens the trap once the server reports its step."""
        self.trap.held_request = self.wait_for_server(self.trap.server_event)
        if self.trap.held_request is not None:
            self.trap.reached.open()

    def first_ended(self, _future):
        self.first_over = True
        state = self.round.server.state
        with state.lock:
            state.lock.notify_all()

    def abandon(self):
        self.trap.abandoned = True
        for gate in (self.trap.reached, self.trap.go, self.trap.done):
            gate.open()

    # ---- playing ----

    def arm(self):
        round_, trap = self.round, self.trap
        trap.reached, trap.done = round_.gate(), round_.gate()
        trap.go = round_.gate() if round_.crowd or round_.pool else trap.reached

    def begin(self):
        """Scripts the first run's answers, starts its canceller and the run."""
        round_, trap = self.round, self.trap
        self.agent = self.build()
        paths = answer_paths(self.plan.provider, self.prefix)
        round_.server.script(*self.plan.first.scripts(paths, trap.hold))
        if trap.canceller == "thread":
            round_.thread(self.cancel_from_thread, trap.go)
        if trap.kind == "server":
            round_.thread(self.watch_server)
        self.run1 = self.agent.run(f"{self.tag1} ask", None)
        self.run1.add_done_callback(self.first_ended)

    async def drive(self):
        """The cancel at the trap, the next run, and the fresh object to compare with."""
        round_, trap = self.round, self.trap
        # A step that holds the run is reached before the run ends; after one that does not, a
        # slow canceller may come once the run has ended, and the cancel then changes nothing.
        if not await round_.reach(trap.reached, self.run1 if trap.blocks else None):
            kind, value = await round_.settle(self.run1, 0)
            self.abandon()
            ended = f"the run ended with {kind} {value!r:.200}" if kind != "timeout" else "time was up"
            self.fail(REACHED, f"{ended} before {trap.describe()}")
            await round_.settle(self.run1)
            return
        if round_.crowd:
            await round_.crowd_beside()
        if round_.pool:
            await round_.hold_the_runtime(self)
        if trap.canceller == "loop":
            self.cancel()
        else:
            trap.go.open()
        if not await round_.reach(trap.done):
            self.abandon()
            self.fail(RUN_ENDS, f"the {trap.canceller} canceller never cancelled")
            return
        if trap.canceller == "filler":
            self.export_at_cancel()
        if trap.held_request is not None:
            round_.server.release(trap.held_request)
        round_.let_go()
        if self.plan.next_at_once:
            self.start_next()
        await self.first_run_ended()
        if not self.plan.next_at_once:
            self.start_next()
        kind, value = await round_.settle(self.run2)
        if kind != "result":
            self.fail(RUN_ENDS if kind == "timeout" else NEXT_SESSION,
                      f"the next run ended with {kind}: {value!r:.300}")
            return
        await self.compare_with_a_fresh_object(json.loads(value))

    async def first_run_ended(self):
        kind, value = await self.round.settle(self.run1)
        if kind == "timeout":
            self.fail(RUN_ENDS, "the cancelled run did not end")
        elif kind == "cancelled":
            self.first_outcome = "cancelled"
        elif kind == "result" and not (self.cancel_returned and self.cancelled_on_loop):
            # A cancel from another thread returns True, the future being cancelled on its loop
            # later: a run whose outcome was on its way to the loop before that ends with it.
            self.first_outcome = "finished before the cancel"
        else:
            self.fail(CANCELLED, f"the future ended with {kind}: {value!r:.300}")
            self.first_outcome = kind
        if not self.plan.next_at_once and self.exported is not None:
            at_cancel, after = json.loads(self.exported), json.loads(self.agent.export_session())
            if after["turns"] != at_cancel["turns"]:
                self.fail(EXPORTED, first_difference("turn", at_cancel["turns"], after["turns"],
                                                     "once it ended"))
            elif after != at_cancel:
                self.fail(EXPORTED, f"{brief(at_cancel)}, once it ended {brief(after)}")

    def start_next(self):
        with self.lock:
            self.helper_active = self.exported is not None and len(json.loads(self.exported)["stack"]) > 1
        self.second = self.plan.second_answers(self.helper_active)
        self.round.server.script(*self.second.scripts(answer_paths(self.plan.provider, self.prefix),
                                                      match=self.tag2))
        with self.lock:
            self.next_started_at = self.round.tick()
        self.run2 = self.agent.run(f"{self.tag2} ask", None)

    async def compare_with_a_fresh_object(self, session):
        """The next run against a fresh object given the session exported at the cancel."""
        round_, plan, prefix = self.round, self.plan, f"/fresh{self.index}"
        fresh = new_agent(round_.server, plan.provider, plan.mode, prefix)
        fresh_keys = []

        def tool(name):
            def call(arguments):
                fresh_keys.append(json.loads(arguments)["key"])
                return tool_result(name, arguments)
            return call
        for name in ("quick", "slow"):
            fresh.register_tool(name, tool(name))
        if self.exported is not None:
            fresh.import_session(self.exported)
        fresh_paths = answer_paths(plan.provider, prefix)
        round_.server.script(*self.second.scripts(fresh_paths))
        kind, value = await round_.settle(fresh.run(f"{self.tag2} ask", None))
        if kind != "result":
            self.fail(NEXT_SESSION, f"the fresh object's run ended with {kind}: {value!r:.300}")
            return

        requests = round_.server.requests
        own_paths = answer_paths(plan.provider, self.prefix).values()
        ours = [r["json"] for r in requests if r["path"] in own_paths and self.tag2 in r["body"]]
        theirs = [r["json"] for r in requests if r["path"] in fresh_paths.values()]
        if ours != theirs:
            where = f"it sent {len(ours)} requests, a fresh object {len(theirs)}"
            for n, (mine, fresh_one) in enumerate(zip(ours, theirs)):
                if mine != fresh_one:
                    where = f"in request {n}, " + \
                        first_difference("message", history(mine), history(fresh_one))
                    break
            self.fail(NEXT_REQUESTS, where)
        with self.lock:
            tools = [h for h in self.heard if h.kind.startswith("tool:")]
            keys = [json.loads(h.text)["key"] for h in tools if h.run == 2]
            strays = [json.loads(h.text)["key"] for h in tools
                      if h.run == 1 and h.order > self.next_started_at]
        if keys != fresh_keys or strays:
            self.fail(NEXT_TOOLS, f"it ran {keys}, and of the cancelled run {strays}; a fresh object "
                                  f"ran {fresh_keys}")
        fresh_session = json.loads(value)
        if session != fresh_session:
            self.fail(NEXT_SESSION, first_difference("turn", session["turns"], fresh_session["turns"])
                      if session["turns"] != fresh_session["turns"] else f"{brief(session)}, a fresh "
                      f"object's {brief(fresh_session)}")

    def check(self):
        """What began after the cancel, once everything has ended."""
        if self.first_outcome != "cancelled":
            return
        with self.lock:
            late = [h for h in self.heard if h.run == 1 and h.order > self.cancelled_at]
        if late:
            def when(h):
                return " (as the next run ran)" if self.next_started_at is not None and \
                    h.order > self.next_started_at else ""
            shown = "; ".join(f"{h.kind} {h.text[:100]!r}{when(h)}" for h in late[:6])
            self.fail(AFTER_CANCEL, f"{len(late)} after it: {shown}")


def middleware_call(payload):
    event = json.loads(payload)
    kind = f"mw:intent:{event['name']}" if event["type"] == "intent" else f"mw:{event['type']}"
    return kind, payload


def brief(value, limit=240):
    text = value if isinstance(value, str) else json.dumps(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


def first_difference(what, ours, theirs, other="a fresh object's"):
    """Where two lists (of a request's messages, or of a session's turns) part."""
    for n, (mine, their) in enumerate(itertools.zip_longest(ours, theirs)):
        if mine != their:
            return f"{what} {n} is {brief(mine)}, {other} {brief(their)}"
    return "nothing"


def history(body):
    return body.get("messages") or body.get("contents") or [body]


# ---- the round ------------------------------------------------------------------------------

class Round:
    def __init__(self, server, seed):
        self.server = server
        self.seed = seed
        self.rng = random.Random(seed)
        choice = self.rng.random()
        self.pool = choice < 0.08
        self.crowd = 0.08 <= choice < 0.16
        kind = "pool" if self.pool else "crowd" if self.crowd else None
        count = 1 if kind else self.rng.choice([1, 1, 2])
        self.targets = [Target(self, i, self.rng, kind) for i in range(count)]
        self.failures = []
        self.loop = None
        self.deadline = None
        self._order = itertools.count()
        self._lock = threading.Lock()
        self._active = threading.Condition()
        self._busy = 0
        self._threads = []
        self._pool_release = self._runtime_release = None
        self._fillers = []
        self._holders = []

    def tick(self):
        """The next number in the round's order of events: taken under the interpreter lock
        alone (an itertools.count never lets go of it), so it never waits for another thread."""
        return next(self._order)

    def fail(self, rule, detail):
        with self._lock:
            self.failures.append(f"{rule}: {detail}")

    def remaining(self):
        return max(self.deadline - time.monotonic(), 0.01)

    def gate(self):
        return Gate(self.loop)

    def thread(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    @contextlib.contextmanager
    def busy(self):
        """Counts the callbacks and tools running now."""
        with self._active:
            self._busy += 1
        try:
            yield
        finally:
            with self._active:
                self._busy -= 1
                self._active.notify_all()

    def wait_for_loop(self):
        """A tool waiting a while for the event loop, as tools calling async code do."""
        async def turns():
            for _ in range(3):
                await asyncio.sleep(0)
        asyncio.run_coroutine_threadsafe(turns(), self.loop).result(self.remaining())

    async def reach(self, gate, run=None):
        """Whether the gate opens before the run ends and the time is up."""
        waiter = asyncio.ensure_future(gate.wait_async())
        await asyncio.wait({waiter} | ({run} if run is not None else set()),
                           timeout=self.remaining(), return_when=asyncio.FIRST_COMPLETED)
        waiter.cancel()
        return gate.is_open()

    async def settle(self, future, timeout=None):
        """How the future ended: ("result" | "error" | "cancelled" | "timeout", value)."""
        done, _ = await asyncio.wait({future}, timeout=self.remaining() if timeout is None else timeout)
        if not done:
            return "timeout", None
        if future.cancelled():
            return "cancelled", None
        if future.exception() is not None:
            return "error", future.exception()
        return "result", future.result()

    # ---- the blocking pool full ----

    async def fill_pool(self):
        """POOL_THREADS tools of other objects wait in the blocking pool; the first cancels the
        round's run when let go, and returns, which frees one thread."""
        self._pool_release = self.gate()
        entered = Counter(self.loop, POOL_THREADS)
        target = self.targets[0]

        def filler(n):
            def call(arguments):
                entered.add()
                if n == 0:
                    target.cancel_from_thread(target.trap.go, export=False)
                else:
                    self._pool_release.wait(self.remaining())
                return json.dumps("done")
            return call
        for n in range(POOL_THREADS):
            agent = TolvaneNative(FILLER_IR)
            agent.register_tool("wait", filler(n))
            agent.write_chunk(FILLER_CALL)
            agent.end_stream()
            self._fillers.append(agent.process_intents())
        if not await self.reach(entered.gate):
            self.fail(RUN_ENDS, f"the {POOL_THREADS} tools meant to fill the blocking pool did not "
                                f"all start")

    async def hold_the_runtime(self, target):
        """Holds every runtime thread in a partial listener of another object (a listener runs on
        the thread that reads its answer, and these block), so that the cancel cannot reach the
        run's own thread before they are let go: what the run has queued must see the cancel by
        itself. By the time the target's first answer has been written out and they all block,
        its tool is in the pool's queue."""
        await asyncio.to_thread(target.wait_for_server, "completed")
        width = os.cpu_count() or 1
        entered, self._runtime_release = Counter(self.loop, width), self.gate()

        def listener(heard):
            def call(kind, value, agent_name):
                if not heard:
                    heard.append(kind)
                    entered.add()
                    self._runtime_release.wait(self.remaining())
            return call
        for n in range(width):
            agent = TolvaneNative(COMPANION_IR)
            agent.set_openai_driver("sk-cancel", f"{self.server.url}/held{n}/v1")
            agent.on_intent_partial(listener([]))
            self.server.script({"path": f"/held{n}/v1/chat/completions",
                                "chat": {"text": ["[response_text]Holding on.[/response_text]"],
                                         "finish_reason": "stop"}})
            self._holders.append(agent.run("Hold on.", None))
        if not await self.reach(entered.gate):
            self.fail(RUN_ENDS, f"the {width} listeners meant to hold the runtime's threads did not "
                                f"all start")

    def let_go(self):
        """Lets the pool's tools and the runtime's threads go."""
        for gate in (self._pool_release, self._runtime_release):
            if gate is not None:
                gate.open()

    # ---- plain hooks blocking, one per runtime thread ----

    async def crowd_beside(self):
        """While the run's plain hook blocks, as many more plain hooks of other objects block as
        the runtime has threads, less one; a companion object's run must finish meanwhile."""
        width = os.cpu_count() or 1
        entered, release = Counter(self.loop, width - 1), self.gate()

        def hook(payload):
            if json.loads(payload)["type"] == "run_start":
                entered.add()
                release.wait(self.remaining())
        blockers = []
        for _ in range(width - 1):
            agent = TolvaneNative(COMPANION_IR)  # no driver: the run fails once let go
            agent.on_middleware_event(hook)
            blockers.append(agent.run("Wait.", None))
        companion = None
        try:
            if not await self.reach(entered.gate):
                self.fail(STALLED, f"{width - 1} blocking hooks of other objects did not all start")
                return
            agent = TolvaneNative(COMPANION_IR)
            agent.set_openai_driver("sk-cancel", f"{self.server.url}/companion/v1")
            self.server.script({"path": "/companion/v1/chat/completions",
                                "chat": {"text": ["[response_text]Still here.[/response_text]"],
                                         "finish_reason": "stop"}})
            companion = agent.run("Are you there?", None)
            kind, value = await self.settle(companion, CROWD_LIMIT)
            if kind != "result":
                self.fail(STALLED, f"a companion object's run ended with {kind} ({value!r:.200}) "
                                   f"within {CROWD_LIMIT} s while {width} plain hooks blocked, one per "
                                   f"runtime thread")
        finally:
            release.open()
            for run in blockers + ([companion] if companion else []):
                await self.settle(run)

    # ---- playing ----

    async def play(self):
        self.loop = asyncio.get_running_loop()
        self.deadline = time.monotonic() + TIMEOUT
        try:
            for target in self.targets:
                target.arm()
            if self.pool:
                await self.fill_pool()
            for target in self.targets:
                target.begin()
            await asyncio.gather(*(target.drive() for target in self.targets))
        finally:
            await self.wind_down()

    async def wind_down(self):
        """Lets go of everything still held, and waits for every callback and tool to end."""
        for target in self.targets:
            if not target.trap.done.is_open():
                target.abandon()
        for index in range(len(self.server.requests)):
            self.server.release(index)
        self.let_go()
        for run in self._fillers + self._holders:
            await self.settle(run)
        for thread in self._threads:
            await asyncio.to_thread(thread.join, self.remaining())
        for target in self.targets:
            for run in (target.run1, target.run2):
                if run is not None and not run.done():
                    run.cancel()
                    target.fail(RUN_ENDS, "a run still in flight at the end")

        def quiet():
            with self._active:
                return self._active.wait_for(lambda: self._busy == 0, self.remaining())
        if not await asyncio.to_thread(quiet):
            self.fail(RUN_ENDS, "a callback or tool still running at the end")

    def check(self):
        for target in self.targets:
            target.check()
        return self.failures


def seeds():
    if os.environ.get(SEED_ENV):
        return [int(os.environ[SEED_ENV])]
    return list(range(int(os.environ.get(COUNT_ENV, str(SEEDS)))))


@pytest.fixture(scope="module", autouse=True)
def cpu_hog():
    """TOLVANE_CANCEL_HOG=n busy processes beside the test, for as long as it runs."""
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(int(os.environ.get(HOG_ENV, "0")))]
    try:
        yield
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


@pytest.fixture
def long_switch_interval():
    before = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        yield
    finally:
        sys.setswitchinterval(before)


@pytest.mark.asyncio
@pytest.mark.timeout(TIMEOUT * 3)
@pytest.mark.parametrize("seed", seeds(), ids=lambda seed: f"seed{seed}")
async def test_a_run_cancelled_at_any_step_does_nothing_more(model_server, long_switch_interval, seed):
    round_ = Round(model_server, seed)
    await round_.play()
    failures = round_.check()
    kind = " (blocking pool full)" if round_.pool else \
        " (plain hooks blocking beside)" if round_.crowd else ""
    plan = "\n".join(f"  {target.summary()}" for target in round_.targets)
    assert not failures, f"seed {seed}{kind}:\n" + "\n".join(failures[:6]) + f"\n{plan}\n" + \
        f"replay: {SEED_ENV}={seed} pytest {__file__}"
