#pragma once
// Sending one middleware payload to the hook and reading its answer. The hook can never fail a
// run: no callback, a callback that gives nothing back and an answer that is not JSON all count
// as no answer.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/host.h"
#include "ir/error.h"
#include "json/value.h"
#include "session/middleware_event.h"

namespace tolvane::engine {

class EngineState;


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
Result<std::optional<Json>> session_payload(EngineState& state,
                                            const MiddlewareCallbackPtr& callback);

// The middleware "error" event of a failure with `message`: the session document (none when it
// cannot be written), the context of this agent and {"message": message}. The hook's answer.
asio::awaitable<std::optional<Json>> dispatch_error_event(EngineState& state, std::string message);

}  // namespace tolvane::engine
