"""What cancelling N waiting runs costs the event loop's thread, when each run waits for its
async def callback, against the same runs waiting for the model.

N objects each run one run, all at once, and every run waits:
  - "model": for the model's answer, whose stream the loopback server holds open; or
  - "callback": for its async def `on_intent` hook, which was handed the model's tool call and
    awaits an event nobody sets.
Once all N wait, the loop's thread calls cancel() on each run's awaitable, one after the other.
A cancelled run cancels the callback it waits for, so in the callback row each hook must be told
(it catches its CancelledError and counts it). Figures per row, the median over the rounds:
  - cancel_ms: the wall time of the N cancel() calls, on the loop's thread;
  - switches: that thread's context switches during those calls (each time it gave up the CPU,
    such as waiting for the interpreter lock another thread took);
  - settled_ms: from the first cancel until every run's awaitable is done and, in the callback
    row, every hook was told;
  - cpu_ms: this process's CPU time (all threads) over the cancel and the settling.
Every round runs each N and both rows in turn; each row is made afresh (objects, runs). A row
below 1,000 runs takes well under a millisecond to cancel, where a single wait of the loop's
thread for the interpreter lock shows: it is measured --small-rounds times rather than --rounds.

    $PYTHON bench/run_cancel_cost.py [--counts 100,10000] [--rounds 5] [--small-rounds 30]
"""
import argparse
import asyncio
import gc
import json
import resource
import statistics
import sys
import time
import urllib.request

from bench_support import LOOKUP_IR as IR, LoopbackServer, cpu_seconds, print_row

TOOL_CALL = {"chat": {"text": ["[tool_call: lookup]\n", 'order_id: "A1"\n', "[/tool_call]"],
                      "finish_reason": "stop"}}
HELD = {"steps": [{"hold": True}]}
BATCH = 1000  # runs started at once


def control(url, command, body=None):
    request = urllib.request.Request(f"{url}/__fake/{command}", data=json.dumps(body or {}).encode(),
                                     headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(request, timeout=60).read() or b"null")


def thread_switches():
    usage = resource.getrusage(resource.RUSAGE_THREAD)
    return usage.ru_nvcsw + usage.ru_nivcsw


class Hooks:
    """The callback row's hooks: each waits for an event nobody sets, and counts its cancel."""

    def __init__(self):
        self.waiting = 0
        self.told = 0
        self.never = asyncio.Event()

    async def on_intent(self, name, value, agent_name):
        if name != "tool_call":
            return None
        self.waiting += 1
        try:
            await self.never.wait()
        except asyncio.CancelledError:
            self.told += 1
            raise


async def wait_until(condition, seconds, what, every=0.005):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"gave up waiting for {what}")
        await asyncio.sleep(every)


async def one_row(url, shape, count):
    from _tolvane_sdk import TolvaneNative

    control(url, "reset")
    control(url, "script", {"default": TOOL_CALL if shape == "callback" else HELD})
    hooks = Hooks()
    agents = []
    for _ in range(count):
        agent = TolvaneNative(IR)
        agent.set_openai_driver("k", url + "/v1")
        agent.register_tool("lookup", lambda arguments: '"never called"')
        if shape == "callback":
            agent.on_intent(hooks.on_intent)
        agents.append(agent)
    runs = []
    for first in range(0, count, BATCH):
        runs += [agent.run("where is A1?", None) for agent in agents[first:first + BATCH]]
        if shape == "callback":
            await wait_until(lambda: hooks.waiting == len(runs), 60, "the hooks to wait")
        else:
            await wait_until(lambda: control(url, "stats")["requests"] == len(runs), 60,
                             "the requests")
    if shape == "model":
        # Every stream has reached its hold: the run waits for bytes that do not come.
        await wait_until(lambda: sum(event["event"] == "held"
                                     for event in control(url, "requests")["events"]) == count,
                         60, "the streams to be held")
    if any(run.done() for run in runs):
        raise RuntimeError("a run ended while it should wait")
    gc.collect()  # the set-up's garbage, collected now rather than in the window
    cpu_started = cpu_seconds()
    switches_started = thread_switches()
    started = time.perf_counter()
    for run in runs:
        run.cancel()
    cancelled = time.perf_counter()
    switches = thread_switches() - switches_started
    await wait_until(lambda: all(run.done() for run in runs) and
                     (shape == "model" or hooks.told == count), 60, "the runs to settle",
                     every=0.001)
    settled = time.perf_counter()
    cpu = cpu_seconds() - cpu_started
    if shape == "callback" and hooks.told != count:
        raise RuntimeError(f"{count - hooks.told} hooks were not told of the cancel")
    return {"cancel_ms": (cancelled - started) * 1e3, "switches": switches,
            "settled_ms": (settled - started) * 1e3, "cpu_ms": cpu * 1e3,
            "told": hooks.told}


async def measure(url, counts, rounds, small_rounds):
    rows = {(count, shape): [] for count in counts for shape in ("model", "callback")}
    for round_number in range(max(rounds, small_rounds)):
        for count, shape in rows:
            if round_number < (small_rounds if count < 1000 else rounds):
                rows[(count, shape)].append(await one_row(url, shape, count))
    return rows


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="100,10000", help="runs cancelled at once, a row each")
    parser.add_argument("--rounds", type=int, default=5, help="measurements per figure (median)")
    parser.add_argument("--small-rounds", type=int, default=30,
                        help="measurements per figure of a row below 1,000 runs")
    args = parser.parse_args(argv)
    counts = [int(count) for count in args.counts.split(",")]
    requests = max(args.rounds, args.small_rounds) * 2 * sum(counts) + 1
    with LoopbackServer([], max_requests=requests, idle_timeout=1800) as server:
        rows = asyncio.run(measure(server.url, counts, args.rounds, args.small_rounds))
    print_row("count", "waits_for", "cancel_ms", "us/cancel", "switches", "settled_ms", "cpu_ms",
              "told", "cancel_ms_of_the_first_rounds")
    for (count, shape), figures in rows.items():
        def median(key):
            return statistics.median(row[key] for row in figures)
        print_row(count, shape, f"{median('cancel_ms'):.2f}",
                  f"{median('cancel_ms') / count * 1e3:.1f}", f"{median('switches'):.0f}",
                  f"{median('settled_ms'):.1f}", f"{median('cpu_ms'):.1f}",
                  min(row["told"] for row in figures),
                  " ".join(f"{row['cancel_ms']:.2f}" for row in figures[:10]))
    for count in counts:
        ratio = (statistics.median(r["cancel_ms"] for r in rows[(count, "callback")]) /
                 statistics.median(r["cancel_ms"] for r in rows[(count, "model")]))
        print(f"N={count}: cancel() with callbacks waiting takes {ratio:.2f}x the time without")


if __name__ == "__main__":
    main(sys.argv[1:])
