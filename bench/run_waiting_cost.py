"""What runs whose async def callback waits cost the process while they wait, N runs at once.

A program that keeps an approval queue answers a run's `on_intent` hook when a person decides:
the hook awaits a future the program holds, and the run waits there, for minutes or hours. Each
of N objects runs one run (an object runs one run at a time); the model's first answer is a tool
call, so the hook is called with "tool_call" and awaits its own future, which nothing resolves
while the measurement lasts. Once all N hooks wait, a window of --seconds measures
  - this process's CPU time (all threads; the loopback server is another process), and
  - the lateness of the event loop: a ticker on the same loop sleeps 10 ms again and again and
    records how much later than asked each wake-up comes (p50, p99 and the worst).
Waiting costs nothing if both stay at the floor of the row with no run waiting (the ticker
alone), whatever N. The CPU shows all the work; the lateness shows what the loop's thread feels
of it, which for Python code run on another thread is at most about the interpreter's switch
interval (5 ms) at a time, however long that code runs. Then every future is answered with a
skip, which ends each run without the tool and without a second model call; every run must
finish and its object is dropped before the next N.

Set-up is outside the window and shown apart: the time to make the objects, to start the runs
until every hook waits, and to end them once answered; the memory per waiting run (resident
memory beyond the row's start, the rows before having handed their free memory back); and what
is resident once the row's objects are gone. A waiting run holds no connection (its first answer
was read whole): the open files stay near the client's idle connections, whatever N.

    $PYTHON bench/run_waiting_cost.py [--counts 1000,20000,100000] [--seconds 10]
"""
import argparse
import asyncio
import ctypes
import gc
import json
import os
import sys
import time
import weakref

from bench_support import LOOKUP_IR as IR, LoopbackServer, cpu_seconds, print_row, status

TOOL_CALL = {"chat": {"text": ["[tool_call: lookup]\n", 'order_id: "A1"\n', "[/tool_call]"],
                      "finish_reason": "stop"}}
SKIP = json.dumps({"skip": True})
TICK = 0.010
BATCH = 1000  # runs started at once: their first requests reach the server in bursts this size


def release_free_memory():
    """Hands the C heap's free pages back (glibc), so that what a row leaves resident is what it
    keeps, and the next row's growth is its own rather than reused pages."""
    trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
    if trim is not None:
        trim(0)


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


async def lateness_over(seconds):
    """How late each 10 ms sleep of this loop woke up, in seconds, over `seconds`."""
    late = []
    ends = time.monotonic() + seconds
    while True:
        asked = time.monotonic() + TICK
        await asyncio.sleep(TICK)
        woke = time.monotonic()
        late.append(woke - asked)
        if woke >= ends:
            return sorted(late)


class Approvals:
    """The program's queue: one future per waiting hook, answered when released."""

    def __init__(self):
        self.waiting = []

    async def on_intent(self, name, value, agent_name):
        if name != "tool_call":
            return None
        decided = asyncio.get_running_loop().create_future()
        self.waiting.append(decided)
        return await decided

    def release(self, answer):
        for decided in self.waiting:
            decided.set_result(answer)
        self.waiting.clear()


def make_agents(url, count, approvals):
    from _tolvane_sdk import TolvaneNative

    agents = []
    for _ in range(count):
        agent = TolvaneNative(IR)
        agent.set_openai_driver("k", url + "/v1")
        agent.register_tool("lookup", lambda arguments: '"never called"')
        agent.on_intent(approvals.on_intent)
        agents.append(agent)
    return agents


async def one_run(agent):
    session = json.loads(await agent.run("where is A1?", None))
    # The skipped call ended the run on its first turn.
    assert len(session["turns"]) == 1, session["turns"]


async def start_waiting(agents, approvals):
    """Starts a run per object, a batch at a time, and returns once every hook waits."""
    runs = []
    for first in range(0, len(agents), BATCH):
        batch = [asyncio.ensure_future(one_run(agent)) for agent in agents[first:first + BATCH]]
        runs += batch
        while len(approvals.waiting) < len(runs):
            ended = [run for run in batch if run.done()]
            if ended:
                ended[0].result()  # raises what ended the run early
                raise RuntimeError("a run ended before its hook was answered")
            await asyncio.sleep(0.005)
    return runs


async def measure(url, count, seconds):
    """The row of `count` waiting runs: window figures, then set-up figures."""
    rss_started = status("VmRSS")
    set_up_started = time.monotonic()
    approvals = Approvals()
    agents = make_agents(url, count, approvals)
    made = time.monotonic()
    runs = await start_waiting(agents, approvals)
    waiting = time.monotonic()
    rss_waiting = status("VmRSS")
    gc.collect()  # the set-up's garbage, collected now rather than in the window
    threads = status("Threads")
    files = len(os.listdir("/proc/self/fd"))
    cpu_started = cpu_seconds()
    late = await lateness_over(seconds)
    cpu_ms = (cpu_seconds() - cpu_started) * 1e3
    if any(run.done() for run in runs):
        raise RuntimeError("a run ended while its hook waited")
    approvals.release(SKIP)
    released = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*runs), 60 + count / 1000)
    ended = time.monotonic()
    # Every object must go with its run ended; one a run's thread still held goes shortly after.
    alive = [weakref.ref(agent) for agent in agents]
    del runs, agents, approvals
    deadline = time.monotonic() + 30
    while alive:
        gc.collect()
        alive = [ref for ref in alive if ref() is not None]
        if alive and time.monotonic() > deadline:
            raise RuntimeError(f"{len(alive)} objects outlived their ended runs")
        await asyncio.sleep(0.1 if alive else 0)
    release_free_memory()
    return {"cpu_ms": cpu_ms, "late": late, "make_s": made - set_up_started,
            "start_s": waiting - made, "end_s": ended - released,
            "kb_per_run": (rss_waiting - rss_started) / count if count else 0,
            "threads": threads, "files": files, "rss_after_mb": status("VmRSS") / 1024}


async def measure_all(url, counts, seconds):
    rows = []
    for count in counts:
        if count == 0:
            cpu_started = cpu_seconds()
            late = await lateness_over(seconds)
            rows.append((0, {"cpu_ms": (cpu_seconds() - cpu_started) * 1e3, "late": late}))
        else:
            rows.append((count, await measure(url, count, seconds)))
    return rows


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="1000,20000,100000",
                        help="runs waiting at once, one row each (a row of 0 comes first)")
    parser.add_argument("--seconds", type=float, default=10, help="the measured window")
    args = parser.parse_args(argv)
    counts = [0] + [int(count) for count in args.counts.split(",")]
    # One model request per run; the server must outlive the longest silence, a window.
    with LoopbackServer([], default=TOOL_CALL, max_requests=sum(counts) + 1,
                        idle_timeout=1800) as server:
        rows = asyncio.run(measure_all(server.url, counts, args.seconds))
    print(f"window {args.seconds:g} s; lateness of a {TICK * 1e3:g} ms sleep on the runs' loop")
    print_row("count", "cpu_ms", "lateness_p50_ms", "lateness_p99_ms", "lateness_max_ms")
    for count, row in rows:
        late = row["late"]
        print_row(count, f"{row['cpu_ms']:.0f}", f"{percentile(late, 0.5) * 1e3:.2f}",
                  f"{percentile(late, 0.99) * 1e3:.2f}", f"{late[-1] * 1e3:.2f}")
    print("set-up, outside the window")
    print_row("count", "make_s", "start_s", "end_s", "kB/waiting_run", "threads", "open_files",
              "rss_after_MB")
    for count, row in rows[1:]:
        print_row(count, f"{row['make_s']:.1f}", f"{row['start_s']:.1f}", f"{row['end_s']:.1f}",
                  f"{row['kb_per_run']:.1f}", row["threads"], row["files"],
                  f"{row['rss_after_mb']:.0f}")


if __name__ == "__main__":
    main(sys.argv[1:])
