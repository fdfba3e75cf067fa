"""The loopback model server itself, driven with the standard library's HTTP client."""

import http.client
import json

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
    return response.status, response.read().decode(), connection


@pytest.mark.timeout(30)
def test_chat_script_is_served_as_events_and_the_request_recorded(model_server):
    model_server.script({"chat": {"text": ["Hel", "lo"], "finish_reason": "stop"}})
    status, body, _ = post(model_server, "/v1/chat/completions", {"model": "m"},
                           [("X-B", "2"), ("X-A", "1"), ("X-A", "")])
    assert status == 200
    lines = [line for line in body.split("\n") if line]
    contents = [json.loads(line[6:])["choices"][0]["delta"].get("content")
                for line in lines[:-1]]
    assert contents == ["Hel", "lo", None]
    assert lines[-1] == "data: [DONE]"
    (request,) = model_server.requests
    assert request["path"] == "/v1/chat/completions"
    assert request["json"] == {"model": "m"}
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
