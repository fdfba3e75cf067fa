"""The cost of one batch of text fed by hand, against how much of the answer came before it. A
host feeds one long answer a block at a time: write_chunk of the block, end_stream, then await
process_intents, again and again, with no run in between, so the text continues one answer. A
batch should cost its own block, whatever came before it: the last group of batches no more than
about the first.

The blocks, in turn: a response_text, a tool_call of a plain Python tool `note(n)`, and with
--listener an on_intent_partial listener that does nothing. Every block differs from the others,
so every batch queues one intent. Prints, for each of --groups groups of successive batches, the
answer's size at the group's end and the wall-clock milliseconds per batch, in all and in each of
the three calls; then the ratio of the last group's batch to the first's.

With --memory MiB, the memory such an answer keeps instead: MiB batches of one 1 MiB block each,
response texts or tool calls (their text as an argument), without a listener and with one, each
in a fresh process. Reports the growth of the process's peak resident set, and of its resident
set after the last batch, over the resident set before the first, in MiB and as a multiple of
the answer's size.

    $PYTHON bench/run_fed_by_hand.py [--batches 1500] [--groups 10] [--listener]
    $PYTHON bench/run_fed_by_hand.py --memory 50
"""
import argparse
import asyncio
import json
import subprocess
import sys
import time

from bench_support import print_row, status

IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "Answer."}}}],
    "tools": [{"name": "note", "params": {"n": {"type": "int", "optional": False}}, "returns": "string"}],
})


def block(i):
    if i % 2 == 0:
        return f"[response_text]Part {i} of the answer, a sentence or two long.[/response_text]\n"
    return f"[tool_call: note]\nn: {i}\n[/tool_call]\n"


async def feed(batches, groups, listener):
    from _tolvane_sdk import TolvaneNative

    agent = TolvaneNative(IR)
    called = []
    agent.register_tool("note", lambda arguments: called.append(1) or '"ok"')
    if listener:
        agent.on_intent_partial(lambda kind, value, name: None)
    per_group = batches // groups
    answer_bytes = 0
    rows = []
    clock = time.perf_counter
    for group in range(groups):
        spent = [0.0, 0.0, 0.0]
        for i in range(group * per_group, (group + 1) * per_group):
            text = block(i)
            answer_bytes += len(text)
            started = clock()
            agent.write_chunk(text)
            written = clock()
            agent.end_stream()
            ended = clock()
            await agent.process_intents()
            spent[0] += written - started
            spent[1] += ended - written
            spent[2] += clock() - ended
        rows.append((answer_bytes, [seconds / per_group * 1e3 for seconds in spent]))
    assert len(called) == groups * per_group // 2, len(called)
    return rows


MIB = 1024 * 1024


def large_block(i, shape):
    text = f"Block {i}: " + "word " * (MIB // 5)
    if shape == "texts":
        return f"[response_text]{text}[/response_text]\n"
    return f'[tool_call: note]\nn: {i}\ntext: "{text}"\n[/tool_call]\n'


async def feed_large(mib, shape, listener):
    from _tolvane_sdk import TolvaneNative

    agent = TolvaneNative(IR)
    agent.register_tool("note", lambda arguments: '"ok"')
    if listener:
        agent.on_intent_partial(lambda kind, value, name: None)
    blocks = [large_block(i, shape) for i in range(mib)]
    before = status("VmRSS")
    for text in blocks:
        agent.write_chunk(text)
        agent.end_stream()
        await agent.process_intents()
    kept = status("VmRSS")
    peak = status("VmHWM")
    return (peak - before) * 1024, (kept - before) * 1024


def memory(mib):
    print_row("answer_mib", "shape", "listener", "peak_growth_mib", "times_answer", "kept_mib",
              "times_answer")
    size = mib * MIB
    for shape in ("texts", "calls"):
        for listener in ("0", "1"):
            out = subprocess.run([sys.executable, __file__, "--child", str(mib), shape, listener],
                                 check=True, capture_output=True, text=True).stdout
            peak, kept = (int(field) for field in out.split()[-2:])
            print_row(mib, shape, "yes" if listener == "1" else "no", f"{peak / MIB:.0f}",
                      f"{peak / size:.2f}", f"{kept / MIB:.0f}", f"{kept / size:.2f}")


def main():
    if sys.argv[1:2] == ["--child"]:
        mib, shape, listener = int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
        print(*asyncio.run(feed_large(mib, shape, listener)))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=1500)
    parser.add_argument("--groups", type=int, default=10)
    parser.add_argument("--listener", action="store_true")
    parser.add_argument("--memory", type=int, metavar="MiB")
    args = parser.parse_args()
    if args.memory:
        memory(args.memory)
        return
    rows = asyncio.run(feed(args.batches, args.groups, args.listener))
    print_row("group", "batches", "answer_kb", "ms_per_batch", "write_chunk", "end_stream",
              "process_intents")
    per_group = args.batches // args.groups
    for group, (answer_bytes, ms) in enumerate(rows):
        print_row(group + 1, (group + 1) * per_group, f"{answer_bytes / 1024:.0f}", f"{sum(ms):.3f}",
                  *(f"{part:.3f}" for part in ms))
    print_row("last/first", f"{sum(rows[-1][1]) / sum(rows[0][1]):.2f}")


if __name__ == "__main__":
    main()
