"""Many agents at once in one process against the loopback server: each run is a short streamed
answer with one tool call (two model calls). Reports wall time, peak thread count and peak memory.

    python3 bench/run_concurrency.py 100 1000
Each count runs in a fresh process, so its peak memory is its own.
"""
import asyncio
import json
import subprocess
import sys
import time

from bench_support import LoopbackServer, ThreadSampler, print_row, status

IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "You help with orders."}}}],
    "tools": [{"name": "lookup", "params": {"order_id": {"type": "string", "optional": False}},
               "returns": "string"}],
})


def script(count):
    responses = []
    for i in range(count):
        path = f"/a{i}/v1/chat/completions"
        responses.append({"path": path, "chat": {
            "text": ["[tool_call: lookup]\n", 'order_id: "A1"\n', "[/tool_call]"], "finish_reason": "stop"}})
        responses.append({"path": path, "chat": {
            "text": ["[response_text]Your order ", "has shipped.", "[/response_text]"],
            "finish_reason": "stop"}})
    return responses


async def run_all(count, url):
    from _tolvane_sdk import TolvaneNative

    agents = []
    for i in range(count):
        agent = TolvaneNative(IR)
        agent.set_openai_driver("k", f"{url}/a{i}/v1")
        agent.register_tool("lookup", lambda arguments: json.dumps("shipped"))
        agents.append(agent)
    started = time.perf_counter()
    sessions = await asyncio.gather(*(agent.run("where is A1?", None) for agent in agents))
    wall = time.perf_counter() - started
    answers = {json.loads(s)["turns"][-1]["model_response"] for s in sessions}
    assert answers == {"[response_text]Your order has shipped.[/response_text]"}, answers
    return wall


def one(count):
    with LoopbackServer(script(count)) as server:
        import _tolvane_sdk  # noqa: F401  loaded before the baseline

        baseline_threads = status("Threads")
        baseline_rss = status("VmRSS")
        with ThreadSampler() as threads:
            wall = asyncio.run(run_all(count, server.url))
        print(json.dumps({"runs": count, "wall_s": round(wall, 3), "baseline_threads": baseline_threads,
                          "peak_threads": threads.peak, "baseline_rss_kb": baseline_rss,
                          "peak_rss_kb": status("VmHWM")}))


def main(argv):
    if argv[:1] == ["--one"]:
        one(int(argv[1]))
        return
    rows = []
    for count in [int(a) for a in argv] or [100, 1000]:
        out = subprocess.run([sys.executable, __file__, "--one", str(count)], check=True,
                             capture_output=True, text=True).stdout
        rows.append(json.loads(out.strip().splitlines()[-1]))
    print_row("runs", "wall_s", "threads(base/peak)", "peak_rss_MB")
    for row in rows:
        print_row(row["runs"], row["wall_s"], f'{row["baseline_threads"]}/{row["peak_threads"]}',
                  round(row["peak_rss_kb"] / 1024, 1))
    if len(rows) >= 2:
        small, large = rows[0], rows[-1]
        per_run = (large["peak_rss_kb"] - small["peak_rss_kb"]) / (large["runs"] - small["runs"])
        print(f"memory per run: {per_run:.0f} KB (peak RSS difference / run difference)")


if __name__ == "__main__":
    main(sys.argv[1:])
