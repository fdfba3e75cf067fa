#pragma once
// The adapters through which the engine calls Python: each is made from a callable that its
// object keeps (holdings.h), accepted without any check (an object that cannot be called fails
// at its first call like a callable that raises). Failures inside Python never become engine
// errors: a tool's failure is an error text, the others count as no answer or are ignored, and
// are handed to the event loop's exception handler with the callback's name, as asyncio reports
// a failed callback. So is an awaitable returned where a plain function is required (a tool,
// on_intent_partial); its coroutine is closed. A plain function's value where an awaitable is
// expected is the answer itself. A callback of a run runs in a copy of the run's context, as
// asyncio.to_thread runs a function.
#include <Python.h>

#include <memory>
#include <string_view>

#include "engine/host.h"
#include "python/holdings.h"

namespace tolvane::python {

// A synchronous tool: called with the arguments as JSON text, returns a str holding JSON. The
// name is the one it is registered under, for reports.
engine::ToolCallbackPtr make_tool_callback(std::shared_ptr<KeptCallable> callable,
                                           std::string_view name);
// Returns an awaitable yielding a str (or None): the answer to a middleware event.
engine::MiddlewareCallbackPtr make_middleware_callback(std::shared_ptr<KeptCallable> callable);
// Called with name, value as JSON text and agent name; its awaitable yields a str holding a JSON
// object with "skip" or "result".
engine::IntentHandlerPtr make_intent_handler(std::shared_ptr<KeptCallable> callable);
// Called synchronously with kind, value as JSON text and agent name; the result is dropped.
engine::IntentPartialHandlerPtr make_intent_partial_handler(std::shared_ptr<KeptCallable> callable);
// Called with the helper's name and session text; the start callback's awaitable may yield a
// session text, the completion callback's value is ignored.
engine::SubEngineStartHandlerPtr make_sub_engine_start_handler(
    std::shared_ptr<KeptCallable> callable);
engine::SubEngineCompleteHandlerPtr make_sub_engine_complete_handler(
    std::shared_ptr<KeptCallable> callable);

}  // namespace tolvane::python
