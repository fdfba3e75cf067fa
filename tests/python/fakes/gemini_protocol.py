"""The Gemini side of the loopback model server.

Requests are told apart by the method at the end of their path ("/v1beta/models/M:method"):
streamGenerateContent (server-sent events), generateContent (one JSON answer), embedContent and
batchEmbedContents. The "gemini" shorthand of a scripted response,
    {"text": ["Hel", "lo"], "function_calls": [{"name": "f", "args": {...}, "id": "c1"}],
     "finish_reason": "STOP", "usage": {"promptTokenCount": 3, ...}},
is served as event chunks on the streamed method (one per text piece, one with every call, a
last one with the finish reason, each line ended by CR LF as Gemini does) and as one answer
holding all of it on the unary method. A scripted usage is framed as the service frames it:
"usageMetadata" on every chunk, the prompt's count alone (which is all its total holds yet) on
each chunk before the last, the scripted counts on the last.
"""

import json

STREAM = "streamGenerateContent"
UNARY = "generateContent"
EMBED = "embedContent"
BATCH_EMBED = "batchEmbedContents"
METHODS = (STREAM, UNARY, EMBED, BATCH_EMBED)
EMBED_METHODS = (EMBED, BATCH_EMBED)


def _compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def method(path):
    """The Gemini method a request path names, or None."""
    base = path.split("?", 1)[0]
    _, colon, name = base.rpartition(":")
    return name if colon and name in METHODS else None


def running_usage(usage):
    """The "usageMetadata" of a streamed chunk before the last: the service counts the prompt
    from the first chunk on and the answer only on the last."""
    prompt = usage.get("promptTokenCount")
    return {} if prompt is None else {"promptTokenCount": prompt, "totalTokenCount": prompt}


def _response(parts, shorthand, last):
    candidate = {"content": {"role": "model", "parts": parts}, "index": 0}
    response = {"candidates": [candidate]}
    if last and "finish_reason" in shorthand:
        candidate["finishReason"] = shorthand["finish_reason"]
    if "usage" in shorthand:
        response["usageMetadata"] = shorthand["usage"] if last else running_usage(shorthand["usage"])
    return response


def _call_parts(shorthand):
    return [{"functionCall": call} for call in shorthand.get("function_calls", [])]


def stream_steps(shorthand):
    """The "write" steps of a streamed answer."""
    chunks = [_response([{"text": piece}], shorthand, False) for piece in shorthand.get("text", [])]
    if shorthand.get("function_calls"):
        chunks.append(_response(_call_parts(shorthand), shorthand, False))
    if "finish_reason" in shorthand or "usage" in shorthand:
        chunks.append(_response([], shorthand, True))
    return [{"write": "data: " + _compact(chunk) + "\r\n\r\n"} for chunk in chunks]


def unary_body(shorthand):
    parts = [{"text": piece} for piece in shorthand.get("text", [])] + _call_parts(shorthand)
    return _response(parts, shorthand, True)


def embeddings_body(vectors, name):
    if name == EMBED:
        return {"embedding": {"values": vectors[0] if vectors else []}}
    return {"embeddings": [{"values": vector} for vector in vectors]}


def _content_text(request):
    content = request.get("content") if isinstance(request, dict) else None
    parts = content.get("parts") if isinstance(content, dict) else None
    if not isinstance(parts, list):
        return ""
    return "".join(str(p.get("text", "")) for p in parts if isinstance(p, dict))


def default_embeddings(request_json, name):
    """Deterministic vectors: the text's length, its position and a constant."""
    if name == EMBED:
        requests = [request_json]
    else:
        requests = request_json.get("requests") if isinstance(request_json, dict) else None
        if not isinstance(requests, list):
            requests = []
    return [[float(len(_content_text(r))), float(i), 0.5] for i, r in enumerate(requests)]
