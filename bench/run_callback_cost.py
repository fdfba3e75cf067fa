"""Client CPU of a run's plain-function callbacks, against the same runs with async def ones.

Each run calls a plain tool once (a tool call, then the answer: two model calls) and hands every
middleware event to a hook; the hook is
  - a plain function, called on one of the module's blocking threads (it may block), or
  - an async def function, awaited on the caller's loop.
Tools are plain functions in both. The difference between the two, divided by the hook's calls
in a run, is what one awaited call costs beyond a plain one: the plain call's hops to a blocking
thread and back, and whatever that thread does to enter Python, against the awaited call's hop to
the caller's loop, its task there, and the hop back.

Sequential: --runs runs of one object, one after the other. Concurrent: --at-once objects, each
running one run, all at once. Each round measures every client and shape once, interleaved; a
figure is the median over the rounds of this process's CPU seconds (all threads; the loopback
server is another process), or of its context switches, divided by the runs; the extra cost is
the median of each round's difference between the shapes (async def minus plain). The thread count at the end shows
how many blocking threads the runs left behind, idle until they retire.

    $PYTHON bench/run_callback_cost.py [--runs 100] [--at-once 200] [--rounds 15]
"""
import argparse
import asyncio
import json
import resource
import statistics
import sys
import urllib.request

from bench_support import LOOKUP_IR as IR, LoopbackServer, cpu_seconds, print_row, status

RESULT = "shipped-7f3a"  # the tool's answer; the second request of a run is told it

TOOL_CALL = {"chat": {"text": ["[tool_call: lookup]\n", 'order_id: "A1"\n', "[/tool_call]"],
                      "finish_reason": "stop"}}
ANSWER_TEXT = "[response_text]Your order has shipped.[/response_text]"
# Taken by a request that carries the tool's result, that is the second of a run; the first takes
# the server's default, the tool call.
ANSWER = {"match": RESULT, "chat": {"text": ["[response_text]Your order ", "has shipped.",
                                             "[/response_text]"], "finish_reason": "stop"}}


def script_answers(url, count):
    """Queues `count` second answers on the server (outside the measured time)."""
    request = urllib.request.Request(url + "/__fake/script",
                                     data=json.dumps({"responses": [ANSWER] * count}).encode(),
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()


class Counts:
    def __init__(self):
        self.hook = 0
        self.tool = 0


def make_agent(url, shape, counts):
    from _tolvane_sdk import TolvaneNative

    agent = TolvaneNative(IR)
    agent.set_openai_driver("k", url + "/v1")

    def lookup(arguments):
        counts.tool += 1
        return json.dumps(RESULT)

    def plain(payload):
        counts.hook += 1
        return None

    async def awaited(payload):
        counts.hook += 1
        return None

    agent.register_tool("lookup", lookup)
    agent.on_middleware_event(plain if shape == "plain" else awaited)
    return agent


async def one_run(agent):
    session = json.loads(await agent.run("where is A1?", None))
    assert session["turns"][-1]["model_response"] == ANSWER_TEXT, session["turns"][-1]
    agent.clear_session()


def sample():
    """This process's CPU seconds and context switches so far (all threads, ended ones too)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return cpu_seconds(), usage.ru_nvcsw + usage.ru_nivcsw


async def sequential(agents, runs):
    for _ in range(runs):
        await one_run(agents[0])


async def concurrent(agents, runs):
    await asyncio.gather(*(one_run(agent) for agent in agents))


async def measure(url, runs, at_once, rounds):
    shapes = ["plain", "async def"]
    modes = {"sequential": (sequential, 1, runs), "concurrent": (concurrent, at_once, at_once)}
    counts = {shape: Counts() for shape in shapes}
    agents = {(mode, shape): [make_agent(url, shape, counts[shape]) for _ in range(objects)]
              for mode, (_, objects, _) in modes.items() for shape in shapes}
    # A warm-up round, which also counts the calls of one run.
    for (mode, shape), group in agents.items():
        script_answers(url, len(group))
        await asyncio.gather(*(one_run(agent) for agent in group))
    warm_runs = sum(len(agents[(mode, "plain")]) for mode in modes)
    calls = {shape: (c.hook / warm_runs, c.tool / warm_runs) for shape, c in counts.items()}
    cpu = {key: [] for key in agents}
    switches = {key: [] for key in agents}
    for _ in range(rounds):
        for (mode, shape), group in agents.items():
            how, _, count = modes[mode]
            script_answers(url, count)
            cpu_started, switches_started = sample()
            await how(group, count)
            cpu_ended, switches_ended = sample()
            cpu[(mode, shape)].append((cpu_ended - cpu_started) / count)
            switches[(mode, shape)].append((switches_ended - switches_started) / count)
    # The machine's pace drifts (other processes, clock speed): the extra cost is the median of
    # each round's difference, the two shapes having been measured one right after the other.
    figures = {}
    for mode in modes:
        plain, awaited = cpu[(mode, "plain")], cpu[(mode, "async def")]
        figures[mode] = (statistics.median(plain), statistics.median(awaited),
                         statistics.median(a - p for p, a in zip(plain, awaited)),
                         statistics.median(switches[(mode, "plain")]),
                         statistics.median(switches[(mode, "async def")]))
    # The blocking threads still there, idle, with the runtime's and the HTTP thread.
    return figures, calls, status("Threads")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100, help="runs in a row, sequentially")
    parser.add_argument("--at-once", type=int, default=200, help="runs at once, concurrently")
    parser.add_argument("--rounds", type=int, default=15, help="measurements per figure (median)")
    args = parser.parse_args(argv)
    with LoopbackServer([], default=TOOL_CALL, idle_timeout=1800) as server:
        threads_before = status("Threads")
        figures, calls, threads_after = asyncio.run(
            measure(server.url, args.runs, args.at_once, args.rounds))
    hook_calls, tool_calls = calls["plain"]
    print(f"per run: {hook_calls:g} hook calls, {tool_calls:g} tool call(s); plain calls per run: "
          f"{hook_calls + tool_calls:g} with the plain hook, {tool_calls:g} with the async def one")
    print_row("mode", "plain_us/run", "async_def_us/run", "extra_us/run", "extra_us/hook_call",
              "plain_switches/run", "async_def_switches/run")
    for mode in ("sequential", "concurrent"):
        plain, awaited, extra, plain_switches, awaited_switches = figures[mode]
        print_row(mode, f"{plain * 1e6:.0f}", f"{awaited * 1e6:.0f}", f"{extra * 1e6:.0f}",
                  f"{extra / hook_calls * 1e6:.1f}", f"{plain_switches:.1f}",
                  f"{awaited_switches:.1f}")
    print(f"threads: {threads_before} before the runs, {threads_after} after them (the module's, "
          f"idle blocking threads included)")


if __name__ == "__main__":
    main(sys.argv[1:])
