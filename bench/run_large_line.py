"""Peak memory of one answer whose single server-sent event line carries a very large text, in
two shapes: "[response_text]" + SIZE bytes of "a" + "[/response_text]" (block), and the SIZE bytes
alone, as plain text without markers (plain); in one chunk from the loopback server, through
TolvaneNative.run with the OpenAI-compatible driver, without listeners and with a partial
listener that does nothing. Reports the growth of this process's peak resident set over the
resident set before the run, in MiB and as a multiple of the text's size.

    python3 bench/run_large_line.py [MiB ...]      # default: 50

Each size and listener case runs in a fresh process, so its peak is its own.
"""
import asyncio
import json
import subprocess
import sys

from bench_support import LoopbackServer, print_row, status

IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "Answer."}}}],
})


async def one_run(size, listener, shape):
    from _tolvane_sdk import TolvaneNative

    text = "a" * size
    if shape == "block":
        text = "[response_text]" + text + "[/response_text]"
    with LoopbackServer([{"chat": {"text": [text], "finish_reason": "stop"}}]) as server:
        del text
        agent = TolvaneNative(IR)
        agent.set_openai_driver("k", server.url + "/v1")
        if listener:
            agent.on_intent_partial(lambda kind, value, name: None)
        before = status("VmRSS")
        result = await agent.run("hi", None)
        peak = status("VmHWM")
    assert len(result) >= size, len(result)
    return (peak - before) * 1024


def child(argv):
    size, listener, shape = int(argv[0]), argv[1] == "1", argv[2]
    growth = asyncio.run(one_run(size, listener, shape))
    print(growth)


def main(argv):
    sizes = [int(arg) for arg in argv] or [50]
    print_row("text_mib", "shape", "listener", "peak_growth_mib", "times_text")
    for mib in sizes:
        size = mib * 1024 * 1024
        for shape in ("block", "plain"):
            for listener in ("0", "1"):
                out = subprocess.run([sys.executable, __file__, "--child", str(size), listener, shape],
                                     check=True, capture_output=True, text=True).stdout
                growth = int(out.split()[-1])
                print_row(mib, shape, "yes" if listener == "1" else "no", f"{growth / 2**20:.0f}",
                          f"{growth / size:.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2:])
    else:
        main(sys.argv[1:])
