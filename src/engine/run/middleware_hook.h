#pragma once
// Sending one middleware payload to the hook and reading its answer. The hook can never fail a
// run: no callback, a callback that gives nothing back and an answer that is not JSON all count
// as no answer.
#include <optional>

#include <asio/awaitable.hpp>

#include "engine/callbacks.h"
#include "json/value.h"
#include "session/middleware_event.h"

namespace tolvane::engine {

// Writes the payload as compact JSON text, awaits the callback with it (nothing is called without
// one) and reads the returned text as one JSON value of any type.
asio::awaitable<std::optional<Json>> run_middleware_hook(Json payload,
                                                         MiddlewareCallbackPtr callback);

// `run_middleware_hook` with the event's JSON value.
asio::awaitable<std::optional<Json>> dispatch_middleware_event(session::MiddlewareEvent event,
                                                               MiddlewareCallbackPtr callback);

}  // namespace tolvane::engine
