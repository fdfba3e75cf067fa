"""What a garbage collection pays for agent objects, against plain Python objects.

Each of --objects TolvaneNative objects keeps four callables (a tool, `on_intent`,
`on_intent_partial`, `on_middleware_event`); as many plain Python objects (a class with four
attributes) hold the very same functions, one set of four distinct functions per object. The
functions and everything else of the process are frozen (`gc.freeze()`) before the holders are
made, so a full `gc.collect()` walks the holders alone, and visits each function once per pass,
as it would in an application.

Each round makes one population, times --collects collections and drops it, then the other; a
figure is the median over the rounds. Per object is a collection's time beyond an empty one (only
frozen objects), divided by the objects; the ratio is the agent objects' over the plain ones'.

    $PYTHON bench/run_gc_cost.py [--objects 10000] [--collects 5] [--rounds 7]
"""
import argparse
import gc
import statistics
import sys
import time

from bench_support import LOOKUP_IR as IR, print_row


def make_functions(index):
    """Four distinct functions, as an application's tool and listeners would be."""
    def lookup(arguments):
        return index

    def on_intent(intent):
        return index

    def on_partial(intent):
        return index

    def on_event(payload):
        return index

    return lookup, on_intent, on_partial, on_event


class Plain:
    def __init__(self, functions):
        self.lookup, self.on_intent, self.on_partial, self.on_event = functions


def make_agents(function_sets):
    from _tolvane_sdk import TolvaneNative

    agents = []
    for lookup, on_intent, on_partial, on_event in function_sets:
        agent = TolvaneNative(IR)
        agent.register_tool("lookup", lookup)
        agent.on_intent(on_intent)
        agent.on_intent_partial(on_partial)
        agent.on_middleware_event(on_event)
        agents.append(agent)
    return agents


def make_plain(function_sets):
    return [Plain(functions) for functions in function_sets]


def collection_seconds(collects):
    """The median time of one full collection."""
    times = []
    for _ in range(collects):
        started = time.perf_counter()
        gc.collect()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", type=int, default=10000, help="objects of each kind")
    parser.add_argument("--collects", type=int, default=5, help="collections timed per round")
    parser.add_argument("--rounds", type=int, default=7, help="rounds (median)")
    args = parser.parse_args(argv)

    import _tolvane_sdk  # noqa: F401  (its import's own objects are frozen with the rest)

    function_sets = [make_functions(i) for i in range(args.objects)]
    gc.collect()
    gc.freeze()
    makers = {"TolvaneNative": make_agents, "plain": make_plain}
    totals = {kind: [] for kind in makers}
    empty = []
    for _ in range(args.rounds):
        empty.append(collection_seconds(args.collects))
        for kind, make in makers.items():
            holders = make(function_sets)
            gc.collect()
            totals[kind].append(collection_seconds(args.collects))
            del holders
            gc.collect()
    empty_s = statistics.median(empty)
    per_object = {kind: (statistics.median(times) - empty_s) / args.objects
                  for kind, times in totals.items()}
    print(f"{args.objects} objects of each kind, 4 callables each; an empty collection: "
          f"{empty_s * 1e3:.2f} ms")
    print_row("objects", "collect_ms", "us/object")
    for kind, times in totals.items():
        print_row(kind, f"{statistics.median(times) * 1e3:.2f}", f"{per_object[kind] * 1e6:.3f}")
    print(f"ratio (TolvaneNative / plain, per object): "
          f"{per_object['TolvaneNative'] / per_object['plain']:.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
