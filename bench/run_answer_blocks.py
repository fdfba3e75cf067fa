"""Client CPU for one model answer of many blocks, against the count: a model stuck in a loop may
write thousands. The cost should grow with the count, not with its square.

Two answers, each streamed in 4 KiB pieces:
  - N response_text blocks;
  - N tool_call blocks of one tool (a plain Python function), then the answer to their results.
The figure is the median over the rounds of this process's CPU seconds for one run (all threads;
the server is another process), and the same per block.

    $PYTHON bench/run_answer_blocks.py [--blocks 1000,4000,16000] [--rounds 3]
"""
import argparse
import asyncio
import json
import statistics

from bench_support import LoopbackServer, cpu_seconds, print_row

IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "Answer."}}}],
    "tools": [{"name": "note", "params": {"n": {"type": "int", "optional": False}}, "returns": "string"}],
})


def streamed(text):
    return {"chat": {"text": [text[at:at + 4096] for at in range(0, len(text), 4096)],
                     "finish_reason": "stop"}}


def texts_answer(count):
    return streamed("".join(f"[response_text]Part {i}.[/response_text]\n" for i in range(count)))


def calls_answer(count):
    return streamed("".join(f"[tool_call: note]\nn: {i}\n[/tool_call]\n" for i in range(count)))


DONE = streamed("[response_text]Done.[/response_text]")


async def run_once(url, calls):
    from _tolvane_sdk import TolvaneNative

    agent = TolvaneNative(IR)
    agent.set_openai_driver("k", url + "/v1")
    called = []
    agent.register_tool("note", lambda arguments: called.append(1) or '"ok"')
    started = cpu_seconds()
    await agent.run("go", None)
    spent = cpu_seconds() - started
    assert len(called) == calls, (len(called), calls)
    return spent


async def measure(kind, counts, rounds):
    spent = {count: [] for count in counts}
    for count in counts:
        if kind == "texts":
            answers, calls = [texts_answer(count)], 0
        else:
            answers, calls = [calls_answer(count), DONE], count
        for _ in range(rounds + 1):  # the first one warms up
            with LoopbackServer(answers) as server:
                spent[count].append(await run_once(server.url, calls))
        spent[count] = spent[count][1:]
    return {count: statistics.median(values) for count, values in spent.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", default="1000,4000,16000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    counts = [int(part) for part in args.blocks.split(",") if part.strip()]
    print_row("answer", "blocks", "cpu_ms", "us_per_block")
    for kind in ("texts", "calls"):
        medians = asyncio.run(measure(kind, counts, args.rounds))
        for count in counts:
            print_row(kind, count, f"{medians[count] * 1e3:.1f}", f"{medians[count] / count * 1e6:.1f}")


if __name__ == "__main__":
    main()
