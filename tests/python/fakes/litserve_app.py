#!/usr/bin/env python3
"""A real OpenAI-compatible server for tests: LitServe's OpenAI spec in front of a scripted model
(no weights). The answer follows from the request:

- a tool result: "Shipped: " and the (last) result's text;
- tools offered and no tool result yet: one call of the first tool, with {"order_id": "A1"};
- a JSON-schema response format: {"answer": "yes"};
- otherwise the protocol's response text, "Hello from LitServe", in three pieces, the last one
  counted as 4 prompt and 3 completion tokens.

LitServe closes every stream with the finish reason "stop", after a tool call too, and sends
"usage": null on every chunk before that last one, which carries the counts of the last piece.

    python3 litserve_app.py PORT
serves on 127.0.0.1:PORT with one worker process and one API server; GET /health answers 200 once
the worker is ready. Nothing is written beside it (no client file) and nothing goes out: LitServe's
server path makes no outside connection of its own.
"""

import json
import sys

import litserve as ls

ANSWER_PIECES = ["[response_text]Hel", "lo from ",
                 {"role": "assistant", "content": "LitServe[/response_text]",
                  "prompt_tokens": 4, "completion_tokens": 3, "total_tokens": 7}]


def _last(messages, role):
    return next((m for m in reversed(messages) if m.role == role), None)


def _answers(request):
    result = _last(request.messages, "tool")
    if result is not None:
        yield {"role": "assistant", "content": "Shipped: " + str(result.content)}
        return
    if request.tools:
        call = {"id": "call_ls_1", "type": "function",
                "function": {"name": request.tools[0].function.name,
                             "arguments": json.dumps({"order_id": "A1"})}}
        yield {"role": "assistant", "content": "", "tool_calls": [call]}
        return
    if request.response_format is not None and request.response_format.type == "json_schema":
        yield {"role": "assistant", "content": json.dumps({"answer": "yes"})}
        return
    yield from ANSWER_PIECES


class ScriptedModel(ls.LitAPI):
    def setup(self, device):
        pass

    def decode_request(self, request):
        return request

    def predict(self, request):
        yield from _answers(request)


def main(port):
    api = ScriptedModel(spec=ls.OpenAISpec())
    server = ls.LitServer(api, accelerator="cpu", workers_per_device=1, timeout=30)
    server.run(host="127.0.0.1", port=port, num_api_servers=1, generate_client_file=False,
               log_level="warning")


if __name__ == "__main__":
    main(int(sys.argv[1]))
