"""The loopback model server itself, driven with the standard library's HTTP client."""

import gzip
import http.client
import json
import socket

import pytest


def post(server, path, body, headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", int(server.url.rsplit(":", 1)[1]),
                                            timeout=10)
    connection.putrequest("POST", path, skip_accept_encoding=True)
    data = json.dumps(body).encode()
    for name, value in headers:
        connection.putheader(name, value)
    connection.putheader("Content-Length", str(len(data)))
    connection.endheaders(data)
    response = connection.getresponse()
    try:
        return response.status, response.read().decode(), response.getheaders()
    finally:
        connection.close()


def http_chunks(server, path, body, headers=()):
    """The status and the HTTP chunks of a chunked answer, as they came on the wire."""
    port = int(server.url.rsplit(":", 1)[1])
    data = json.dumps(body).encode()
    head = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1", f"Content-Length: {len(data)}",
            "Connection: close"] + [f"{name}: {value}" for name, value in headers]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + data)
        with connection.makefile("rb") as wire:
            status = int(wire.readline().split()[1])
            lines = iter(wire.readline, b"\r\n")
            assert b"transfer-encoding: chunked\r\n" in [line.lower() for line in lines]
            chunks = []
            while size := int(wire.readline().split(b";")[0], 16):
                chunks.append(wire.read(size).decode())
                assert wire.read(2) == b"\r\n"
    return status, chunks


CHAT = {"text": ["Hel", "lo"], "finish_reason": "stop",
        "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}}
CALLS = {"tool_calls": [{"id": "c1", "name": "f", "arguments": ["{", "}"]}],
         "finish_reason": "tool_calls"}


# Chat answers come framed as OpenAI frames them: the role first, then one chunk per piece, the
# finish; with include_usage asked, "usage": null on every chunk and the usage on a last chunk
# without choices; with continuous usage, the counts so far on every chunk in place of null.
# Each event is an HTTP chunk of its own.
@pytest.mark.timeout(30)
@pytest.mark.parametrize("chat, options, deltas, usages", [
    (CHAT, {}, [{"role": "assistant", "content": ""}, {"content": "Hel"}, {"content": "lo"}, {}],
     [None, None, None, None, CHAT["usage"]]),
    (CHAT, {"stream_options": {"include_usage": True}},
     [{"role": "assistant", "content": ""}, {"content": "Hel"}, {"content": "lo"}, {}],
     [None, None, None, None, CHAT["usage"]]),
    (CALLS, {"stream_options": {"include_usage": True}},
     [{"role": "assistant", "content": None, "tool_calls": [
         {"index": 0, "type": "function", "id": "c1", "function": {"name": "f", "arguments": ""}}]},
      {"tool_calls": [{"index": 0, "function": {"arguments": "{"}}]},
      {"tool_calls": [{"index": 0, "function": {"arguments": "}"}}]}, {}],
     [None, None, None, None]),
    (dict(CHAT, continuous_usage=True), {"stream_options": {"include_usage": True}},
     [{"role": "assistant", "content": ""}, {"content": "Hel"}, {"content": "lo"}, {}],
     [{"prompt_tokens": 3, "completion_tokens": n, "total_tokens": 3 + n} for n in (0, 1, 2, 2)] +
     [CHAT["usage"]]),
], ids=["usage not asked", "usage asked", "calls alone", "continuous usage"])
def test_chat_script_is_served_as_openai_frames_it(model_server, chat, options, deltas, usages):
    model_server.script({"chat": chat})
    body = dict({"model": "m"}, **options)
    status, chunks = http_chunks(model_server, "/v1/chat/completions", body,
                                 [("X-B", "2"), ("X-A", "1"), ("X-A", "")])
    assert status == 200
    assert all(chunk.startswith("data: ") and chunk.endswith("\n\n") and chunk.count("\n") == 2
               for chunk in chunks), chunks
    assert chunks[-1] == "data: [DONE]\n\n"
    events = [json.loads(chunk[6:]) for chunk in chunks[:-1]]
    assert [e["choices"][0]["delta"] for e in events if e["choices"]] == deltas
    assert [e["choices"][0]["finish_reason"] for e in events if e["choices"]][-1] == \
        chat["finish_reason"]
    asked = "stream_options" in options
    assert [("usage" in e, e.get("usage")) for e in events] == [
        (asked or usage is not None, usage) for usage in usages]
    (request,) = model_server.requests
    assert request["path"] == "/v1/chat/completions"
    assert request["json"] == body
    assert [h for h in request["headers"] if h[0].startswith("X-")] == \
        [["X-B", "2"], ["X-A", "1"], ["X-A", ""]]


@pytest.mark.timeout(30)
def test_status_and_default_embeddings(model_server):
    model_server.script({"status": 429, "body": "slow down"})
    assert post(model_server, "/v1/chat/completions", {})[:2] == (429, "slow down")
    status, body, _ = post(model_server, "/v1/embeddings", {"model": "e", "input": ["ab", "c"]})
    assert status == 200
    assert [d["embedding"] for d in json.loads(body)["data"]] == [[2.0, 0.0, 0.5], [1.0, 1.0, 0.5]]


@pytest.mark.timeout(30)
def test_held_stream_reports_the_client_leaving(model_server):
    model_server.script({"steps": [{"sse": {"x": 1}}, {"hold": True}]})
    connection = http.client.HTTPConnection("127.0.0.1", int(model_server.url.rsplit(":", 1)[1]),
                                            timeout=10)
    connection.request("POST", "/v1/chat/completions", body=b"{}")
    response = connection.getresponse()
    assert response.status == 200
    assert response.readline().startswith(b"data: ")  # the first event, while the stream is held
    connection.close()
    assert model_server.wait_for_event(0, "client_closed")


@pytest.mark.timeout(30)
def test_repeated_and_endless_writes(model_server):
    model_server.script({"steps": [{"write": "ab", "times": 3}, {"write_hex": "0a", "times": 2}]},
                        {"status": 500, "steps": [{"write": "xyz", "endless": True}]})
    assert post(model_server, "/v1/chat/completions", {})[:2] == (200, "ababab\n\n")
    connection = http.client.HTTPConnection("127.0.0.1", int(model_server.url.rsplit(":", 1)[1]),
                                            timeout=10)
    connection.request("POST", "/v1/chat/completions", body=b"{}")
    response = connection.getresponse()
    assert response.status == 500
    assert response.read(30000) == b"xyz" * 10000
    connection.close()
    assert model_server.wait_for_event(1, "client_closed")


@pytest.mark.timeout(30)
def test_a_matched_response_goes_only_to_requests_holding_its_text_and_before_the_others(
        model_server):
    model_server.script({"body": "first"}, {"body": "for b", "match": '"run": "b"'},
                        {"body": "second"}, {"body": "elsewhere", "path": "/other"})
    said = [post(model_server, "/v1/chat/completions", {"run": run})[1]
            for run in ("a", "b", "b", "a", "b")]
    assert said == ["first", "for b", "second", "fake model server: no scripted response",
                    "fake model server: no scripted response"]
    assert post(model_server, "/other", {"run": "b"})[1] == "elsewhere"


GEMINI_USAGE = {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5}
GEMINI_ANSWER = {"gemini": {"text": ["Hel", "lo"],
                            "function_calls": [{"name": "tool_x", "args": {"a": 1}}],
                            "finish_reason": "STOP", "usage": GEMINI_USAGE}}


@pytest.mark.timeout(30)
def test_gemini_answer_streamed_and_unary(model_server):
    model_server.script(GEMINI_ANSWER, GEMINI_ANSWER)
    status, body, _ = post(model_server, "/v1beta/models/g:streamGenerateContent?alt=sse",
                           {"contents": []})
    assert status == 200
    events = body.split("\r\n\r\n")
    assert events[-1] == ""
    chunks = [json.loads(event[len("data: "):]) for event in events[:-1]]
    assert [c["candidates"][0]["content"]["parts"] for c in chunks] == [
        [{"text": "Hel"}], [{"text": "lo"}], [{"functionCall": {"name": "tool_x", "args": {"a": 1}}}],
        []]
    assert chunks[-1]["candidates"][0]["finishReason"] == "STOP"
    # The usage on every chunk, as the service sends it: the prompt's count until the last.
    assert [c["usageMetadata"] for c in chunks] == \
        [{"promptTokenCount": 3, "totalTokenCount": 3}] * 3 + [GEMINI_USAGE]

    status, body, _ = post(model_server, "/v1beta/models/g-image:generateContent", {})
    assert status == 200
    answer = json.loads(body)
    assert answer["candidates"][0]["content"]["parts"] == [
        {"text": "Hel"}, {"text": "lo"}, {"functionCall": {"name": "tool_x", "args": {"a": 1}}}]
    assert answer["candidates"][0]["finishReason"] == "STOP"
    assert answer["usageMetadata"] == GEMINI_USAGE
    assert [r["path"] for r in model_server.requests] == [
        "/v1beta/models/g:streamGenerateContent?alt=sse", "/v1beta/models/g-image:generateContent"]


@pytest.mark.timeout(30)
def test_gemini_embeddings_scripted_and_default(model_server):
    model_server.script({"embeddings": [[0.5, 1]]}, {"embeddings": [[1], [2]]})
    assert json.loads(post(model_server, "/v1beta/models/e:embedContent", {})[1]) == \
        {"embedding": {"values": [0.5, 1]}}
    assert json.loads(post(model_server, "/v1beta/models/e:batchEmbedContents", {})[1]) == \
        {"embeddings": [{"values": [1]}, {"values": [2]}]}
    single = {"model": "models/e", "content": {"parts": [{"text": "abc"}]}}
    assert json.loads(post(model_server, "/v1beta/models/e:embedContent", single)[1]) == \
        {"embedding": {"values": [3.0, 0.0, 0.5]}}
    batch = {"requests": [single, {"content": {"parts": [{"text": "z"}]}}]}
    assert json.loads(post(model_server, "/v1beta/models/e:batchEmbedContents", batch)[1]) == \
        {"embeddings": [{"values": [3.0, 0.0, 0.5]}, {"values": [1.0, 1.0, 0.5]}]}
    assert post(model_server, "/v1beta/models/g:streamGenerateContent?alt=sse", {})[0] == 500


@pytest.mark.timeout(30)
def test_gzip_bodies_whole_and_streamed(model_server):
    model_server.script({"encoding": "gzip", "status": 500, "body": "slow down"},
                        {"encoding": "gzip", "steps": [{"write": "ab", "times": 2}, {"write": "c"}]})
    for expected_status, expected_body in [(500, b"slow down"), (200, b"ababc")]:
        connection = http.client.HTTPConnection("127.0.0.1", int(model_server.url.rsplit(":", 1)[1]),
                                                timeout=10)
        connection.request("POST", "/v1/chat/completions", body=b"{}")
        response = connection.getresponse()
        assert response.status == expected_status
        assert response.getheader("Content-Encoding") == "gzip"
        assert gzip.decompress(response.read()) == expected_body
        connection.close()


@pytest.mark.timeout(30)
def test_reset_after_the_stream(model_server):
    model_server.script({"sse": [{"x": 1}], "then": [{"reset": True}]})
    connection = http.client.HTTPConnection("127.0.0.1", int(model_server.url.rsplit(":", 1)[1]),
                                            timeout=10)
    connection.request("POST", "/v1/chat/completions", body=b"{}")
    response = connection.getresponse()
    assert model_server.wait_for_event(0, "cut")
    lines = []
    with pytest.raises(ConnectionResetError):
        while True:
            lines.append(response.readline())
    assert b"data: [DONE]\n" in lines
    connection.close()
