#pragma once
// Sending one middleware payload to the hook and reading its answer. The hook can never fail a
// run: no callback, a callback that gives nothing back and an answer that is not JSON all count
// as no answer.
#include <optional>

#include <asio/awaitable.hpp>

#include "engine/callbacks.h"
#include "ir/error.h"
#include "json/value.h"
#include "session/middleware_event.h"

namespace tolvane::engine {

class Engine;

// Writes the payload as compact JSON text, awaits the callback with it and reads the returned text
// as one JSON value of any type. Without a callback nothing is written or called. A sender whose
// payload costs something to build (a session document, a long answer) checks for the callback
// first and builds nothing without one.
asio::awaitable<std::optional<Json>> run_middleware_hook(Json payload,
                                                         MiddlewareCallbackPtr callback);

// `run_middleware_hook` with the event's JSON value, converted only for a callback.
asio::awaitable<std::optional<Json>> dispatch_middleware_event(session::MiddlewareEvent event,
                                                               MiddlewareCallbackPtr callback);

// The exported session document read back as a JSON value, for a payload to `callback`. The export
// generates the prompt again (which records the context keys it refers to, and whose failure is
// the export's), and reading back fails on a document nested deeper than the reader reads. Without
// a callback both happen alike, but the document is written only when it is that deep (so that
// the failure is the same), and nothing is returned.
Result<std::optional<Json>> session_payload(Engine& engine, const MiddlewareCallbackPtr& callback);

}  // namespace tolvane::engine
