"""A stand-in for an OpenAI-compatible chat service on 127.0.0.1, for running the demo offline.

It answers the n-th chat request with the n-th scripted answer, streamed as the service streams:
server-sent events of `chat.completion.chunk` objects, one piece of text each, a pause between
them, then the finish reason, a usage chunk and `[DONE]`.
"""

import asyncio
import json
import threading
from typing import Any


class LoopbackServer:
    def __init__(self, answers: list[list[str]], pause: float = 0.12) -> None:
        self._answers = list(answers)  # each a list of text pieces
        self._pause = pause
        self._served = 0
        self._port = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopped: asyncio.Event | None = None
        ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait(10)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self._port}/v1"

    def stop(self) -> None:
        if self._loop is not None and self._stopped is not None:
            self._loop.call_soon_threadsafe(self._stopped.set)
        self._thread.join(10)

    def _serve(self, ready: threading.Event) -> None:
        async def main() -> None:
            self._loop = asyncio.get_running_loop()
            stopped = self._stopped = asyncio.Event()
            server = await asyncio.start_server(self._connection, "127.0.0.1", 0)
            self._port = server.sockets[0].getsockname()[1]
            ready.set()
            async with server:
                await stopped.wait()
        asyncio.run(main())

    async def _connection(self, reader: asyncio.StreamReader,
                          writer: asyncio.StreamWriter) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            request = json.loads(await reader.readexactly(length))
            pieces = self._answers[min(self._served, len(self._answers) - 1)]
            self._served += 1
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            for piece in pieces:
                await self._event(writer, self._chunk(request, {"content": piece}, None))
                await asyncio.sleep(self._pause)
            await self._event(writer, self._chunk(request, {}, "stop"))
            prompt_tokens = len(json.dumps(request["messages"])) // 4
            completion_tokens = len("".join(pieces)) // 4
            usage = {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                     "total_tokens": prompt_tokens + completion_tokens}
            await self._event(writer, dict(self._chunk(request, None, None), choices=[], usage=usage))
            await self._event(writer, "[DONE]")
            writer.write(b"0\r\n\r\n")
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError, KeyError):
            pass
        finally:
            writer.close()

    @staticmethod
    def _chunk(request: dict[str, Any], delta: dict[str, str] | None,
               finish_reason: str | None) -> dict[str, Any]:
        return {"id": "chatcmpl-loopback", "object": "chat.completion.chunk", "created": 0,
                "model": request.get("model", "loopback"),
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}

    @staticmethod
    async def _event(writer: asyncio.StreamWriter, value: dict[str, Any] | str) -> None:
        data = value if isinstance(value, str) else json.dumps(value)
        event = f"data: {data}\n\n".encode()
        writer.write(f"{len(event):x}\r\n".encode() + event + b"\r\n")
        await writer.drain()
