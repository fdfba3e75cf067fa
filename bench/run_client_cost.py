"""Client CPU per streamed answer, side by side with the openai package's AsyncOpenAI streaming
client, on the same loopback answers.

Streamed answers: N content chunks ("deltas") of one response text, consumed by
  - TolvaneNative.run without a partial listener,
  - TolvaneNative.run with an on_intent_partial listener that keeps the last payload (as a view
    showing the text so far would),
  - AsyncOpenAI's stream, concatenating the deltas.
Each round runs every client once on every size, interleaved; the figure is the median over the
rounds of this process's CPU seconds for one answer (all threads; the server is another process).
The streamed answers come as fast as the server writes them; the paced ones (--paced) come one
delta per --pace-ms, as a model streams them, so each delta reaches a client that went idle.

Block bodies: a tool_call whose body is lines without a key and a value ("word i without a pair"),
fed in 8-byte pieces through write_chunk and end_stream, against the same text in a response_text
block; without and with a partial listener.

    PYTHON=/path/to/venv/bin/python bench/setup_python.sh   # installs openai, once
    $PYTHON bench/run_client_cost.py [--deltas 200,2000] [--paced 2000] [--pace-ms 1]
                                     [--body-kb 5,10] [--rounds 5]
An empty list (--deltas=, --paced= or --body-kb=) skips that part.
"""
import argparse
import asyncio
import json
import statistics
import sys

from bench_support import LoopbackServer, cpu_seconds, print_row

IR = json.dumps({
    "name": "agent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": "Answer."}}}],
})


def sizes(text):
    return [int(part) for part in text.split(",") if part.strip()]


def words(count):
    return [f"word{i % 97} " for i in range(count)]


def delta_texts(count):
    # One delta per word; the block markers ride on the first and last deltas.
    chunks = words(count)
    chunks[0] = "[response_text]" + chunks[0]
    chunks[-1] = chunks[-1] + "[/response_text]"
    return chunks


def answer(count):
    return {"chat": {"text": delta_texts(count), "finish_reason": "stop"}}


def paced_answer(count, pace_ms):
    """The same answer as chat completion chunks written one at a time, `pace_ms` apart."""
    base = {"id": "chatcmpl-paced", "object": "chat.completion.chunk", "created": 0, "model": "m"}
    steps = []
    for text in delta_texts(count):
        steps.append({"sse": dict(base, choices=[{"index": 0, "delta": {"content": text},
                                                  "finish_reason": None}])})
        steps.append({"delay": pace_ms / 1000})
    steps.append({"sse": dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}])})
    steps.append({"write": "data: [DONE]\n\n"})
    return {"steps": steps}


class LastPayload:
    """A partial listener that keeps the last response text payload. While `deltas` is a list it
    also collects each payload's "delta" (the last member), to check them."""

    def __init__(self):
        self.last = None
        self.deltas = None

    def __call__(self, kind, value, name):
        if kind != "response_text":
            return
        self.last = value
        if self.deltas is not None:
            self.deltas.append(json.loads(value[value.rindex('"delta":') + 8:-1]))


class Ours:
    def __init__(self, url, expected, listen):
        from _tolvane_sdk import TolvaneNative

        self.agent = TolvaneNative(IR)
        self.agent.set_openai_driver("k", url + "/v1")
        self.expected = expected
        self.listener = LastPayload() if listen else None
        if listen:
            self.agent.on_intent_partial(self.listener)

    async def once(self):
        await self.agent.run("go", None)
        self.agent.clear_session()

    async def warm_up(self):
        if self.listener:
            self.listener.deltas = []
        await self.once()
        if self.listener:
            joined = "".join(self.listener.deltas)
            assert joined.rstrip() == self.expected.rstrip(), (len(joined), len(self.expected))
            assert json.loads(self.listener.last)["text"] == self.expected.rstrip()
            self.listener.deltas = None


class Peer:
    def __init__(self, url, expected):
        from openai import AsyncOpenAI

        self.client = AsyncOpenAI(api_key="k", base_url=url + "/v1")
        self.expected = expected

    async def once(self):
        stream = await self.client.chat.completions.create(
            model="m", messages=[{"role": "user", "content": "go"}], stream=True)
        text = ""
        async for chunk in stream:
            if chunk.choices and chunk.choices[0].delta.content:
                text += chunk.choices[0].delta.content
        return text

    async def warm_up(self):
        assert self.expected.rstrip() in await self.once()


async def timed(client):
    started = cpu_seconds()
    await client.once()
    return cpu_seconds() - started


async def stream_rounds(urls, counts, rounds):
    clients = {}
    for count, url in zip(counts, urls):
        expected = "".join(words(count))
        clients[count] = {"ours": Ours(url, expected, False),
                          "ours + listener": Ours(url, expected, True),
                          "AsyncOpenAI": Peer(url, expected)}
        for client in clients[count].values():
            await client.warm_up()
    spent = {(count, name): [] for count in counts for name in clients[count]}
    for _ in range(rounds):
        for count in counts:
            for name, client in clients[count].items():
                spent[(count, name)].append(await timed(client))
    for count in counts:
        await clients[count]["AsyncOpenAI"].client.close()
    return {key: statistics.median(values) for key, values in spent.items()}


def report_streams(counts, rounds, pace_ms=None):
    # A server per size, each idle while the others answer.
    answers = [answer(count) if pace_ms is None else paced_answer(count, pace_ms)
               for count in counts]
    servers = [LoopbackServer([], default=body, idle_timeout=1800) for body in answers]
    try:
        medians = asyncio.run(stream_rounds([server.url for server in servers], counts, rounds))
    finally:
        for server in servers:
            server.close()
    first = "deltas" if pace_ms is None else f"deltas_{pace_ms:g}ms_apart"
    print_row(first, "ours_ms", "ratio", "ours+listener_ms", "ratio", "AsyncOpenAI_ms",
              "peer_us_per_delta")
    for count in counts:
        peer = medians[(count, "AsyncOpenAI")]
        alone = medians[(count, "ours")]
        heard = medians[(count, "ours + listener")]
        print_row(count, f"{alone * 1e3:.1f}", f"{alone / peer:.3f}", f"{heard * 1e3:.1f}",
                  f"{heard / peer:.3f}", f"{peer * 1e3:.1f}", f"{peer / count * 1e6:.0f}")


def unreadable_body(kb):
    lines = []
    size = 0
    while size < kb * 1000:
        lines.append(f"word {len(lines)} without a pair\n")
        size += len(lines[-1])
    return "".join(lines)


def body_seconds(text, listen):
    from _tolvane_sdk import TolvaneNative

    agent = TolvaneNative(IR)
    if listen:
        agent.on_intent_partial(LastPayload())
    pieces = [text[at:at + 8] for at in range(0, len(text), 8)]
    started = cpu_seconds()
    for piece in pieces:
        agent.write_chunk(piece)
    agent.end_stream()
    return cpu_seconds() - started


def report_bodies(kbs, rounds):
    print_row("body_kb", "listener", "tool_call_s", "response_text_s", "ratio")
    for kb in kbs:
        body = unreadable_body(kb)
        shapes = {"tool_call": f"[tool_call: search]\n{body}[/tool_call]",
                  "response_text": f"[response_text]\n{body}[/response_text]"}
        for listen in (False, True):
            spent = {name: [] for name in shapes}
            for _ in range(rounds):
                for name, text in shapes.items():
                    spent[name].append(body_seconds(text, listen))
            tool = statistics.median(spent["tool_call"])
            plain = statistics.median(spent["response_text"])
            print_row(kb, "yes" if listen else "no", f"{tool:.4f}", f"{plain:.4f}",
                      f"{tool / plain:.2f}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deltas", type=sizes, default=sizes("200,2000,20000,40000,60000"),
                        help="comma-separated delta counts of the streamed answers")
    parser.add_argument("--paced", type=sizes, default=sizes("2000"),
                        help="comma-separated delta counts of the paced streamed answers")
    parser.add_argument("--pace-ms", type=float, default=1.0,
                        help="milliseconds between the deltas of a paced answer")
    parser.add_argument("--body-kb", type=sizes, default=sizes("5,10,20"),
                        help="comma-separated sizes in KB of the unreadable tool_call bodies")
    parser.add_argument("--rounds", type=int, default=5, help="runs per figure (median)")
    args = parser.parse_args(argv)
    if args.deltas:
        report_streams(args.deltas, args.rounds)
    if args.paced:
        report_streams(args.paced, args.rounds, args.pace_ms)
    if args.body_kb:
        report_bodies(args.body_kb, args.rounds)


if __name__ == "__main__":
    main(sys.argv[1:])
