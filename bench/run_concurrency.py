"""Many agents at once in one process against the loopback server: each run is a short streamed
answer with one tool call (two model calls). Reports wall time, CPU time per run (the whole
process, and the HTTP I/O thread alone), peak thread count and peak memory.

    python3 bench/run_concurrency.py 1000 5000
Each count runs in a fresh process, so its peak memory is its own. The open-files limit is raised
to its hard limit: every concurrent run holds a connection. Connections made per run are counted
as the server accepted them.

    python3 bench/run_concurrency.py --peer 1000 5000
adds the same two streamed calls per run through one AsyncOpenAI client (its own pool: 100
keep-alive connections), with the tool call between them done in Python.
"""
import asyncio
import json
import os
import resource
import subprocess
import sys
import time
import urllib.request

from bench_support import LoopbackServer, ThreadSampler, cpu_seconds, print_row, status

HTTP_THREAD = "tolvane-http"  # the name the module gives its HTTP I/O thread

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
    cpu_started = cpu_seconds()
    http_started = thread_cpu_seconds(HTTP_THREAD)
    sessions = await asyncio.gather(*(agent.run("where is A1?", None) for agent in agents))
    wall = time.perf_counter() - started
    cpu = cpu_seconds() - cpu_started
    http = thread_cpu_seconds(HTTP_THREAD) - http_started
    answers = {json.loads(s)["turns"][-1]["model_response"] for s in sessions}
    assert answers == {"[response_text]Your order has shipped.[/response_text]"}, answers
    return wall, cpu, http


async def run_peer(count, url):
    from openai import AsyncOpenAI, Timeout

    # A long connect limit: a thousand connections at once to a server in Python take a while.
    client = AsyncOpenAI(api_key="k", base_url=url + "/v1", max_retries=0,
                         timeout=Timeout(600.0, connect=120.0))

    async def streamed(messages):
        stream = await client.chat.completions.create(model="m", messages=messages, stream=True)
        text = ""
        async for chunk in stream:
            if chunk.choices and chunk.choices[0].delta.content:
                text += chunk.choices[0].delta.content
        return text

    async def one_run():
        messages = [{"role": "user", "content": "where is A1?"}]
        first = await streamed(messages)
        result = json.dumps("shipped")  # the tool
        messages += [{"role": "assistant", "content": first}, {"role": "user", "content": result}]
        return await streamed(messages)

    started = time.perf_counter()
    cpu_started = cpu_seconds()
    answers = set(await asyncio.gather(*(one_run() for _ in range(count))))
    wall = time.perf_counter() - started
    cpu = cpu_seconds() - cpu_started
    await client.close()
    assert answers == {"[response_text]Your order has shipped.[/response_text]"}, answers
    return wall, cpu, 0.0


def connections(url):
    """How many connections have carried model requests to the server."""
    request = urllib.request.Request(url + "/__fake/stats", data=b"{}",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())["connections"]


def thread_cpu_seconds(name):
    """User and system CPU time of this process's threads called `name` (0 when there is none)."""
    ticks = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def raise_open_files_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def one(count, peer):
    raise_open_files_limit()
    responses = script(1 if peer else count)
    # The peer's calls all take the one answer.
    default = {"chat": responses[1]["chat"]} if peer else None
    with LoopbackServer([] if peer else responses, default=default) as server:
        if peer:
            import openai  # noqa: F401  loaded before the baseline
        else:
            import _tolvane_sdk  # noqa: F401  loaded before the baseline

        baseline_threads = status("Threads")
        baseline_rss = status("VmRSS")
        connects_before = connections(server.url)
        with ThreadSampler() as threads:
            wall, cpu, http = asyncio.run((run_peer if peer else run_all)(count, server.url))
        connects = connections(server.url) - connects_before
        print(json.dumps({"runs": count, "client": "AsyncOpenAI" if peer else "ours",
                          "wall_s": round(wall, 3),
                          "connects_per_run": round(connects / count, 3),
                          "cpu_ms_per_run": round(cpu / count * 1000, 3),
                          "http_cpu_ms_per_run": round(http / count * 1000, 3),
                          "baseline_threads": baseline_threads,
                          "peak_threads": threads.peak, "baseline_rss_kb": baseline_rss,
                          "peak_rss_kb": status("VmHWM")}))


def main(argv):
    if argv[:1] == ["--one"]:
        one(int(argv[1]), argv[2:] == ["--peer"])
        return
    peer = "--peer" in argv
    counts = [int(a) for a in argv if a != "--peer"] or [100, 1000]
    raise_open_files_limit()  # the server process inherits it
    rows, peer_rows = [], []
    for count in counts:
        for rows_of, extra in [(rows, [])] + ([(peer_rows, ["--peer"])] if peer else []):
            out = subprocess.run([sys.executable, __file__, "--one", str(count), *extra], check=True,
                                 capture_output=True, text=True).stdout
            rows_of.append(json.loads(out.strip().splitlines()[-1]))
    print_row("client", "runs", "wall_s", "cpu_ms/run", "http_cpu_ms/run", "connects/run",
              "threads(base/peak)", "peak_rss_MB")
    for row in rows + peer_rows:
        print_row(row["client"], row["runs"], row["wall_s"], row["cpu_ms_per_run"],
                  row["http_cpu_ms_per_run"], row["connects_per_run"],
                  f'{row["baseline_threads"]}/{row["peak_threads"]}', round(row["peak_rss_kb"] / 1024, 1))
    if len(rows) >= 2:
        small, large = rows[0], rows[-1]
        print(f"CPU per run, {large['runs']} runs against {small['runs']}: "
              f"{large['cpu_ms_per_run'] / small['cpu_ms_per_run']:.2f}x")
        per_run = (large["peak_rss_kb"] - small["peak_rss_kb"]) / (large["runs"] - small["runs"])
        print(f"memory per run: {per_run:.0f} KB (peak RSS difference / run difference)")


if __name__ == "__main__":
    main(sys.argv[1:])
