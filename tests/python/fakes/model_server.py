#!/usr/bin/env python3
"""A loopback model server for tests: OpenAI-compatible and Gemini chat and embeddings, scripted.

It listens on 127.0.0.1 only, on an ephemeral port, speaks HTTP/1.1 with keep-alive, and answers
each model request (any POST outside /__fake/) with the next scripted response whose "path"
matches (or that names no path). Every model request is recorded: method, path, headers in order
(duplicates and case kept) and body.

A scripted response is a JSON object:
    {"path": "/v1/chat/completions",       optional: only requests to this path take it
     "match": "text",                       optional: only requests whose body holds this text
                                            take it, and they take it before any response
                                            without "match" (a later run's answers, reserved
                                            for its own requests)
     "status": 200,                         default 200
     "headers": [["Content-Type", "..."]],  optional; a default content type is added if missing
     "close": false,                        true: "Connection: close" and close after it
     "head_with_body": true,                optional: a streamed body's first write goes in
                                            one write with the head (the client gets both at
                                            once); the head waits for it
     "encoding": "gzip",                    optional: the body gzip-compressed, with
                                            "Content-Encoding: gzip" (whatever the request
                                            accepted); a streamed body stays streamed, each
                                            write flushed through the compressor
     and one body form:
     "body": text or JSON value             sent whole, with Content-Length
     "embeddings": [[0.1, 0.2], ...]        an embeddings answer with these vectors: OpenAI's,
                                            or Gemini's on its embedding methods
     "chat": {"text": ["Hel", "lo"], "tool_calls": [{"index": 0, "id": "c1", "name": "f",
              "arguments": ["{\\"a\\"", ": 1}"]}], "finish_reason": "stop",
              "usage": {...},               OpenAI chat completion chunks as server-sent events,
              "continuous_usage": false}    framed as OpenAI frames them: the role first, and
                                            when the request asks for usage, "usage": null on
                                            every chunk, the usage on a last one without choices;
                                            "continuous_usage": true frames the usage as servers
                                            with continuous usage stats do (vLLM's
                                            "continuous_usage_stats"): the counts so far on
                                            every chunk, the usage on a last one without choices
     "sse": [chunk, ...]                    each chunk (JSON value, or raw text) as one
                                            "data: ...\\n\\n" event, then "data: [DONE]"
     "gemini": {"text": [...], "function_calls": [{"name", "args", "id"}],
                "finish_reason": "STOP", "usage": {...}}
                                            a Gemini answer: event chunks on a streamed
                                            request (the usage on every chunk, as the service
                                            sends it), one JSON body on a unary one (see
                                            gemini_protocol.py)
     "steps": [step, ...]                   the body, chunked, step by step
    }
Unscripted requests get default embeddings on the embedding endpoints (OpenAI's "/embeddings",
Gemini's ":embedContent" and ":batchEmbedContents") and a 500 status elsewhere.
Streamed forms ("chat", "sse", streamed "gemini", "steps") use chunked encoding, one HTTP chunk
per write. Steps:
    {"write": text}          write the text (UTF-8)
    {"write_hex": "ff0a"}    write raw bytes
        either with "times": n   the same bytes n times over, one chunk each
        or with "endless": true  again and again until the client goes away (a safety net
                                 stops it after MAX_ENDLESS_BYTES: the body then just ends)
    {"sse": value}           write one "data: ..." event
    {"delay": seconds}       wait
    {"hold": true}           wait until released, the client disconnects, or the hold limit
    {"cut": true}            close the connection now, mid-body (no final chunk)
    {"reset": true}          reset the connection now (RST, as SO_LINGER 0 makes a close send)
"chat", "sse" and "gemini" accept "then": [step, ...] (after the events); "chat" and "sse" also
"done": false (no [DONE]; a "gemini" stream never sends one).

Connection events are recorded per request: "completed", "cut" (a reset too) and
"client_closed" (the client went away before the response was complete); "held" when a hold
step begins (everything before it was written).

Control endpoints (POST, JSON bodies and answers), for tests that run the server as a process:
    /__fake/script    {"responses": [...], "default": response or null, "reset": bool}
    /__fake/requests  -> {"requests": [...], "events": [...]}
    /__fake/stats     -> {"connections": n, "requests": n}: n connections carried model requests
    /__fake/wait      {"request": i, "event": "client_closed", "timeout": 10} -> 200 or 408
    /__fake/release   {"request": i}: ends the hold of that request's response
    /__fake/reset     forgets scripts, requests and events

Command line:
    python3 model_server.py [--port-file F] [--script S] [--exit-on-stdin-eof]
                            [--idle-timeout SECONDS] [--lifetime SECONDS]
                            [--tls-cert CERT.pem --tls-key KEY.pem]  (HTTPS)
It prints "listening on 127.0.0.1:PORT" once it accepts connections, writes the port to F if
given, and stops by itself: after the idle time without requests, after its lifetime, after
--max-requests model requests, or when stdin closes (with --exit-on-stdin-eof).
"""

from __future__ import annotations

import argparse
import asyncio
import http
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

try:
    from . import gemini_protocol as gemini
except ImportError:  # run as a script
    import gemini_protocol as gemini

CONTROL_PREFIX = "/__fake/"
MAX_HEADER_LINES = 200
MAX_LINE_BYTES = 65536
MAX_BODY_BYTES = 64 * 1024 * 1024
MAX_REQUESTS_PER_CONNECTION = 1000
# Connections waiting to be accepted (the kernel caps it at net.core.somaxconn). asyncio's 100 made
# the benchmarks' bursts of thousands of connections lose SYNs, which clients resend only after
# one second, then three, seven...
LISTEN_BACKLOG = 4096
MAX_SCRIPT_STEPS = 100000
MAX_ENDLESS_BYTES = 256 * 1024 * 1024


def _phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def _compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class ServerState:
    """Scripts, recorded requests and events; shared by the loop thread and test threads."""

    def __init__(self):
        self.lock = threading.Condition()
        self.queue = []
        self.reserved = 0  # queued responses with "match"
        self.default = None
        self.requests = []
        self.events = []
        self.releases = {}  # request index -> asyncio.Event, created on the loop
        self.connections = 0  # connections that carried a model request
        self.last_activity = time.monotonic()

    def add_script(self, responses, default=None, reset=False, set_default=False):
        with self.lock:
            if reset:
                self.queue.clear()
                self.reserved = 0
            self.queue.extend(responses)
            self.reserved += sum("match" in response for response in responses)
            if set_default:
                self.default = default

    def reset(self):
        with self.lock:
            self.queue.clear()
            self.reserved = 0
            self.default = None
            self.requests.clear()
            self.events.clear()
            self.releases.clear()

    def take_response(self, path, body=""):
        with self.lock:
            first = None
            for i, response in enumerate(self.queue):
                if response.get("path") not in (None, path):
                    continue
                if "match" in response:
                    if response["match"] in body:
                        self.reserved -= 1
                        return self.queue.pop(i)
                elif first is None:
                    first = i
                    if not self.reserved:
                        break
            return self.queue.pop(first) if first is not None else self.default

    def count_connection(self):
        with self.lock:
            self.connections += 1

    def record_request(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.last_activity = time.monotonic()
            self.lock.notify_all()
            return len(self.requests) - 1

    def record_event(self, index, event):
        with self.lock:
            self.events.append({"request": index, "event": event})
            self.lock.notify_all()

    def snapshot(self):
        with self.lock:
            return {"requests": list(self.requests), "events": list(self.events)}

    def wait_for_event(self, index, event, timeout):
        wanted = {"request": index, "event": event}
        with self.lock:
            return self.lock.wait_for(lambda: wanted in self.events, timeout=timeout)

    def wait_for_requests(self, count, timeout):
        with self.lock:
            return self.lock.wait_for(lambda: len(self.requests) >= count, timeout=timeout)


def _asks_usage(request_json):
    options = request_json.get("stream_options") if isinstance(request_json, dict) else None
    return isinstance(options, dict) and options.get("include_usage") is True


def chat_events(chat, include_usage=False):
    """OpenAI chat completion chunks for the "chat" shorthand, framed as OpenAI frames them: the
    role first (with the first call's header when the answer is calls alone, else in a chunk of
    its own with empty content), and, when the request asks for usage, "usage": null on every
    chunk and the scripted usage on a last chunk without choices. With "continuous_usage", every
    chunk carries the counts so far instead of null: the scripted prompt count, and a completion
    token for each text piece written."""
    base = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 0,
            "model": chat.get("model", "fake-model")}
    deltas = [{"content": piece} for piece in chat.get("text", [])]
    for call in chat.get("tool_calls", []):
        arguments = call.get("arguments", [])
        if isinstance(arguments, str):
            arguments = [arguments]
        first = {"index": call.get("index", 0), "type": "function"}
        if "id" in call:
            first["id"] = call["id"]
        first["function"] = {"name": call.get("name", ""), "arguments": ""}
        deltas.append({"tool_calls": [first]})
        for piece in arguments:
            deltas.append({"tool_calls": [{"index": call.get("index", 0),
                                           "function": {"arguments": piece}}]})
    if deltas and not chat.get("text"):
        deltas[0] = dict({"role": "assistant", "content": None}, **deltas[0])
    else:
        deltas.insert(0, {"role": "assistant", "content": ""})
    events = [dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": None}])
              for delta in deltas]
    if "finish_reason" in chat:
        events.append(dict(base, choices=[{"index": 0, "delta": {},
                                           "finish_reason": chat["finish_reason"]}]))
    if chat.get("continuous_usage"):
        events = _with_counts_so_far(events, chat.get("usage", {}).get("prompt_tokens", 0))
    elif include_usage:
        events = [dict(event, usage=None) for event in events]
    if "usage" in chat:
        events.append(dict(base, choices=[], usage=chat["usage"]))
    return events


def _with_counts_so_far(events, prompt):
    counted = []
    written = 0
    for event in events:
        if event["choices"][0]["delta"].get("content"):
            written += 1
        counted.append(dict(event, usage={"prompt_tokens": prompt, "completion_tokens": written,
                                          "total_tokens": prompt + written}))
    return counted


class _Gzip:
    """A gzip stream written piece by piece: each piece is flushed, so it can be read at once."""

    def __init__(self):
        self._compressor = zlib.compressobj(wbits=31)

    def piece(self, data):
        return self._compressor.compress(data) + self._compressor.flush(zlib.Z_SYNC_FLUSH)

    def end(self):
        return self._compressor.flush()


def _sse_line(value):
    text = value if isinstance(value, str) else _compact(value)
    return {"write": "data: " + text + "\n\n"}


def _embeddings_body(vectors, request_json):
    model = request_json.get("model") if isinstance(request_json, dict) else None
    return {"object": "list",
            "data": [{"object": "embedding", "index": i, "embedding": v}
                     for i, v in enumerate(vectors)],
            "model": model or "fake-embedding",
            "usage": {"prompt_tokens": 0, "total_tokens": 0}}


def _default_embeddings(request_json):
    inputs = request_json.get("input") if isinstance(request_json, dict) else None
    if isinstance(inputs, str):
        inputs = [inputs]
    if not isinstance(inputs, list):
        inputs = []
    # Deterministic vectors: the text's length, its position and a constant.
    return [[float(len(str(text))), float(i), 0.5] for i, text in enumerate(inputs)]


def plan_response(response, path, request_json):
    """The canonical form: (status, headers, body bytes or None, steps or None, close, encoder
    or None)."""
    gemini_method = gemini.method(path)
    if response is None:
        if path.endswith("/embeddings"):
            response = {"embeddings": _default_embeddings(request_json)}
        elif gemini_method in gemini.EMBED_METHODS:
            response = {"embeddings": gemini.default_embeddings(request_json, gemini_method)}
        else:
            response = {"status": 500, "body": "fake model server: no scripted response"}
    status = int(response.get("status", 200))
    headers = [list(h) for h in response.get("headers", [])]
    body = None
    steps = None
    content_type = "application/json"
    if "embeddings" in response and gemini_method in gemini.EMBED_METHODS:
        body = _compact(gemini.embeddings_body(response["embeddings"], gemini_method))
    elif "embeddings" in response:
        body = _compact(_embeddings_body(response["embeddings"], request_json))
    elif "gemini" in response and gemini_method == gemini.UNARY:
        body = _compact(gemini.unary_body(response["gemini"]))
    elif "gemini" in response:
        steps = gemini.stream_steps(response["gemini"]) + list(response.get("then", []))
        content_type = "text/event-stream"
    elif "body" in response:
        body = response["body"]
        if not isinstance(body, str):
            body = _compact(body)
        else:
            content_type = "text/plain; charset=utf-8"
    elif "chat" in response or "sse" in response:
        events = chat_events(response["chat"], _asks_usage(request_json)) \
            if "chat" in response else response["sse"]
        steps = [_sse_line(e) for e in events]
        if response.get("done", True):
            steps.append({"write": "data: [DONE]\n\n"})
        steps.extend(response.get("then", []))
        content_type = "text/event-stream"
    else:
        steps = list(response.get("steps", []))
        content_type = "text/event-stream"
    if not any(name.lower() == "content-type" for name, _ in headers):
        headers.insert(0, ["Content-Type", content_type])
    encoder = None
    if response.get("encoding") == "gzip":
        headers.append(["Content-Encoding", "gzip"])
        encoder = _Gzip()
    if body is not None:
        body = body.encode("utf-8")
        if encoder is not None:
            body = encoder.piece(body) + encoder.end()
            encoder = None
    return status, headers, body, steps[:MAX_SCRIPT_STEPS] if steps is not None else None, \
        bool(response.get("close", False)), encoder


class ClientClosed(Exception):
    pass


class _HeadWithFirstWrite:
    """A stream writer that keeps the first write (the response's head) back and sends it with
    the next one, as a server does that writes its head and first bytes together."""

    def __init__(self, writer):
        self._writer = writer
        self._head = None

    def write(self, data):
        if self._head is None:
            self._head = data
            return
        data, self._head = self._head + data, b""
        self._writer.write(data)

    async def drain(self):
        await self._writer.drain()  # a head held back waits for the next write

    def __getattr__(self, name):
        return getattr(self._writer, name)


class ModelServer:
    """The asyncio server. Run it with `serve()` on a loop, or through `ServerThread`."""

    def __init__(self, state=None, *, max_requests=10000, hold_limit=60.0, tls=None):
        self.state = state or ServerState()
        self.max_requests = max_requests
        self.hold_limit = hold_limit
        self.tls = tls  # an ssl.SSLContext: HTTPS instead of HTTP
        self.port = None
        self.loop = None
        self.stopped = None
        self._server = None
        self._connections = {}  # task -> writer, while a connection is open

    async def start(self):
        self.loop = asyncio.get_running_loop()
        self.stopped = asyncio.Event()
        self._server = await asyncio.start_server(self._connection, "127.0.0.1", 0, ssl=self.tls,
                                                  limit=MAX_LINE_BYTES, backlog=LISTEN_BACKLOG)
        self.port = self._server.sockets[0].getsockname()[1]

    def stop(self):
        """Thread-safe."""
        if self.loop is not None:
            self.loop.call_soon_threadsafe(self.stopped.set)

    async def serve_until_stopped(self):
        await self.stopped.wait()
        self._server.close()
        # Close the open connections and let their handlers finish, so that no socket is left
        # for the garbage collector (a ResourceWarning, an error under -W error).
        for writer in list(self._connections.values()):
            writer.close()
        if self._connections:
            await asyncio.wait(list(self._connections), timeout=10)
        await self._server.wait_closed()

    def release(self, index):
        """Thread-safe: ends the hold of request `index`."""
        self.loop.call_soon_threadsafe(self._release_event(index).set)

    def _release_event(self, index):
        with self.state.lock:
            event = self.state.releases.get(index)
            if event is None:
                event = self.state.releases[index] = asyncio.Event()
            return event

    async def _connection(self, reader, writer):
        task = asyncio.current_task()
        self._connections[task] = writer
        counted = False
        try:
            for _ in range(MAX_REQUESTS_PER_CONNECTION):
                request = await self._read_request(reader, writer)
                if request is None:
                    break
                if not counted and not request["path"].startswith(CONTROL_PREFIX):
                    counted = True
                    self.state.count_connection()
                keep_open = await self._dispatch(request, reader, writer)
                if not keep_open:
                    break
        except (ConnectionError, asyncio.IncompleteReadError, ValueError, ClientClosed):
            pass
        finally:
            self._connections.pop(task, None)
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, asyncio.CancelledError):
                pass

    async def _read_request(self, reader, writer):
        line = await reader.readline()
        if not line:
            return None
        method, target, _ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        headers = []
        for _ in range(MAX_HEADER_LINES):
            raw = await reader.readline()
            text = raw.decode("latin-1").rstrip("\r\n")
            if not text:
                break
            name, _, value = text.partition(":")
            # Leading blanks separate the value; trailing ones are kept to show what was sent.
            headers.append([name, value.lstrip(" \t")])
        else:
            raise ValueError("too many header lines")
        lower = {name.lower(): value for name, value in headers}
        if lower.get("expect", "").lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if lower.get("transfer-encoding", "").lower() == "chunked":
            while len(body) <= MAX_BODY_BYTES:
                size = int((await reader.readline()).split(b";")[0].strip(), 16)
                if size == 0:
                    while (await reader.readline()).strip():
                        pass
                    break
                body += await reader.readexactly(size)
                await reader.readline()
        elif "content-length" in lower:
            length = int(lower["content-length"])
            if length > MAX_BODY_BYTES:
                raise ValueError("body too large")
            body = await reader.readexactly(length)
        return {"method": method, "path": target, "headers": headers, "body": body,
                "close": lower.get("connection", "").lower() == "close"}

    async def _dispatch(self, request, reader, writer):
        if request["path"].startswith(CONTROL_PREFIX):
            status, answer = await self._control(request)
            await self._send_whole(writer, status, [["Content-Type", "application/json"]],
                                   _compact(answer).encode("utf-8"), False)
            return not request["close"]
        body_text = request["body"].decode("utf-8", errors="replace")
        try:
            body_json = json.loads(body_text)
        except ValueError:
            body_json = None
        index = self.state.record_request({
            "method": request["method"], "path": request["path"],
            "headers": request["headers"], "body": body_text, "json": body_json})
        if index + 1 >= self.max_requests:
            self.stop()
        response = self.state.take_response(request["path"], body_text)
        status, headers, body, steps, close, encoder = plan_response(response, request["path"],
                                                                     body_json)
        close = close or request["close"]
        try:
            if body is not None:
                await self._send_whole(writer, status, headers, body, close)
                self.state.record_event(index, "completed")
                return not close
            if response and response.get("head_with_body"):
                writer = _HeadWithFirstWrite(writer)
            finished = await self._send_steps(index, reader, writer, status, headers, steps, close,
                                              encoder)
        except ClientClosed:
            self.state.record_event(index, "client_closed")
            return False
        except ConnectionError:
            self.state.record_event(index, "client_closed")
            return False
        self.state.record_event(index, "completed" if finished else "cut")
        return finished and not close

    async def _send_whole(self, writer, status, headers, body, close):
        head = [f"HTTP/1.1 {status} {_phrase(status)}"]
        head += [f"{name}: {value}" for name, value in headers]
        head.append(f"Content-Length: {len(body)}")
        if close:
            head.append("Connection: close")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
        await writer.drain()

    async def _send_steps(self, index, reader, writer, status, headers, steps, close, encoder):
        head = [f"HTTP/1.1 {status} {_phrase(status)}"]
        head += [f"{name}: {value}" for name, value in headers]
        head.append("Transfer-Encoding: chunked")
        if close:
            head.append("Connection: close")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        await writer.drain()
        for step in steps:
            if "write" in step or "write_hex" in step or "sse" in step:
                if "sse" in step:
                    step = _sse_line(step["sse"])
                data = step["write"].encode("utf-8") if "write" in step \
                    else bytes.fromhex(step["write_hex"])
                if data:
                    await self._write_chunks(writer, data, step, encoder)
            elif "delay" in step:
                await self._pause(index, reader, float(step["delay"]), None)
            elif step.get("hold"):
                await writer.drain()
                self.state.record_event(index, "held")
                await self._pause(index, reader, self.hold_limit, self._release_event(index))
            elif step.get("cut"):
                writer.transport.abort()
                return False
            elif step.get("reset"):
                # A zero linger time makes the close send RST instead of FIN.
                writer.get_extra_info("socket").setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return False
        if encoder is not None:
            tail = encoder.end()
            writer.write(b"%x\r\n" % len(tail) + tail + b"\r\n")
        writer.write(b"0\r\n\r\n")
        await writer.drain()
        return True

    async def _write_chunks(self, writer, data, step, encoder=None):
        """`data` as one chunk, or repeated as the step's "times" or "endless" asks."""
        if step.get("endless"):
            count = max(1, MAX_ENDLESS_BYTES // len(data))
        else:
            count = int(step.get("times", 1))
        chunk = b"%x\r\n" % len(data) + data + b"\r\n"
        for _ in range(count):
            if encoder is not None:
                piece = encoder.piece(data)
                chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
            writer.write(chunk)
            await writer.drain()

    async def _pause(self, index, reader, seconds, release):
        """Waits; a client that disconnects meanwhile raises ClientClosed."""
        waiters = [asyncio.ensure_future(reader.read(1))]
        if release is not None:
            waiters.append(asyncio.ensure_future(release.wait()))
        try:
            done, _ = await asyncio.wait(waiters, timeout=seconds,
                                         return_when=asyncio.FIRST_COMPLETED)
        finally:
            for waiter in waiters:
                waiter.cancel()
            # A read still pending on the stream would block the next request's reading.
            await asyncio.gather(*waiters, return_exceptions=True)
        if waiters[0] in done and not waiters[0].cancelled() and waiters[0].result() == b"":
            raise ClientClosed()

    async def _control(self, request):
        try:
            args = json.loads(request["body"] or b"{}")
        except ValueError:
            return 400, {"error": "control bodies are JSON"}
        command = request["path"][len(CONTROL_PREFIX):]
        if command == "script":
            self.state.add_script(args.get("responses", []), args.get("default"),
                                  bool(args.get("reset")), "default" in args)
            return 200, {"ok": True}
        if command == "requests":
            return 200, self.state.snapshot()
        if command == "stats":
            with self.state.lock:
                return 200, {"connections": self.state.connections,
                             "requests": len(self.state.requests)}
        if command == "wait":
            timeout = min(float(args.get("timeout", 10)), 60.0)
            if "event" in args:
                ok = await asyncio.get_running_loop().run_in_executor(
                    None, self.state.wait_for_event, args.get("request"), args["event"], timeout)
            else:
                ok = await asyncio.get_running_loop().run_in_executor(
                    None, self.state.wait_for_requests, int(args.get("requests", 1)), timeout)
            return (200 if ok else 408), {"ok": ok}
        if command == "release":
            self._release_event(int(args["request"])).set()
            return 200, {"ok": True}
        if command == "reset":
            self.state.reset()
            return 200, {"ok": True}
        return 404, {"error": "unknown control command"}


class ServerThread:
    """Runs a ModelServer on a thread of its own, for pytest fixtures."""

    def __init__(self, lifetime=900.0, **options):
        self.server = ModelServer(**options)
        self._lifetime = lifetime
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the model server did not start")

    def _run(self, ready):
        async def main():
            await self.server.start()
            ready.set()
            # Stops by itself even when a test forgets to: no idle limit, only the lifetime.
            watcher = asyncio.ensure_future(
                _watch_lifetime(self.server, float("inf"), self._lifetime))
            await self.server.serve_until_stopped()
            watcher.cancel()
        asyncio.run(main())

    @property
    def state(self):
        return self.server.state

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.port}"

    @property
    def openai_base_url(self):
        """What an OpenAI-compatible driver is given as its base URL."""
        return self.url + "/v1"

    def script(self, *responses, default=None):
        self.state.add_script(list(responses), default, set_default=default is not None)

    @property
    def requests(self):
        return self.state.snapshot()["requests"]

    @property
    def events(self):
        return self.state.snapshot()["events"]

    def wait_for_event(self, request, event, timeout=10):
        return self.state.wait_for_event(request, event, timeout)

    def release(self, request):
        self.server.release(request)

    def stop(self):
        self.server.stop()
        self._thread.join(10)


async def _watch_lifetime(server, idle_timeout, lifetime):
    started = time.monotonic()
    while not server.stopped.is_set():
        now = time.monotonic()
        with server.state.lock:
            idle = now - server.state.last_activity
        if idle > idle_timeout or now - started > lifetime:
            server.stop()
            return
        await asyncio.sleep(0.5)


def _watch_stdin(server):
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        server.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file")
    parser.add_argument("--script", help="a JSON file: a list of responses, or "
                                         '{"responses": [...], "default": ...}')
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--idle-timeout", type=float, default=120.0)
    parser.add_argument("--lifetime", type=float, default=900.0)
    parser.add_argument("--max-requests", type=int, default=10000)
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM) ...")
    parser.add_argument("--tls-key", help="... and this key (PEM)")
    args = parser.parse_args(argv)

    tls = None
    if args.tls_cert:
        import ssl
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    server = ModelServer(max_requests=args.max_requests, tls=tls)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
        if isinstance(script, list):
            script = {"responses": script}
        server.state.add_script(script.get("responses", []), script.get("default"),
                                set_default="default" in script)

    async def run():
        await server.start()
        if args.port_file:
            temporary = args.port_file + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                f.write(str(server.port))
            os.replace(temporary, args.port_file)
        print(f"listening on 127.0.0.1:{server.port}", flush=True)
        if args.exit_on_stdin_eof:
            threading.Thread(target=_watch_stdin, args=(server,), daemon=True).start()
        watcher = asyncio.ensure_future(_watch_lifetime(server, args.idle_timeout, args.lifetime))
        await server.serve_until_stopped()
        watcher.cancel()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
