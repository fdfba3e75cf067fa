#pragma once
// What the engine needs from its host: the tool functions and the listeners it calls out to.
// The Python layer fills these with adapters over Python callables; tests fill them with
// doubles. All are shared by reference count: a caller takes its own reference out of the
// engine's table or slot, drops the engine lock, and only then calls.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "protocol/partials.h"
#include "runtime/stop.h"
#include "session/middleware_answer.h"

namespace tolvane::engine {

// A tool function. Synchronous and possibly slow: called on a thread that may block, never on a
// runtime worker. Yields the tool's result, or an error text shown to the model.
class ToolCallback {
 public:
  virtual ~ToolCallback() = default;
  virtual std::expected<Json, std::string> call(const Json& arguments) = 0;
};

// The middleware hook: takes the event payload as compact JSON text and answers with a text, or
// nothing when the host gave no answer.
class MiddlewareCallback {
 public:
  virtual ~MiddlewareCallback() = default;
  virtual asio::awaitable<std::optional<std::string>> call(std::string payload) = 0;
};

// The intent handler: told an intent (its name, its value and the raising agent's name) before it
// runs or after its result is known; its answer may skip the intent or replace its result.
class IntentHandler {
 public:
  virtual ~IntentHandler() = default;
  virtual asio::awaitable<session::IntentHookAnswer> call(std::string intent, Json value,
                                                          std::string agent) = 0;
};

// The partial-event handler: called synchronously, on the thread that feeds the orchestrator and
// while its lock is held, with the event kind, the value and the agent name. It returns nothing
// and must not feed the same engine again. `stop` is the stop state of the run whose answer it
// is, none when the host feeds the orchestrator: a handler of a stopped run calls nobody, and
// counts its call among the run's host calls while it runs (see runtime::StopState).
//
// The engine lets go of a handler outside its own locks: a pass lets go of the one it called
// after the orchestrator's lock, so one cleared or replaced during its call goes as that call's
// pass ends, and its destructor may release what it holds of the host there and then. Only a
// handler let go from inside another handler's call (a listener that clears another object's)
// goes while that call's pass holds its lock.
class IntentPartialHandler {
 public:
  virtual ~IntentPartialHandler() = default;
  virtual void call(const std::string& kind, const Json& value, const std::string& agent,
                    runtime::StopState* stop) = 0;
  // The event with its delta set as the value's "delta" member. By default a copy of the value
  // gets it; a handler that writes the value out can add the member as it writes, sparing the
  // copy of a long text at every chunk, and can tell from `delta` which texts it wrote before.
  virtual void call_with_delta(const std::string& kind, const Json& value,
                               const protocol::TextDelta& delta, const std::string& agent,
                               runtime::StopState* stop) {
    Json with_delta = protocol::with_text(value, &delta);
    with_delta["delta"] = std::string(delta.added);
    call(kind, with_delta, agent, stop);
  }
  // Whether `other` is the listener this one is, so that setting it again changes nothing. By
  // default only the handler itself is. Called without any engine lock held: a host may run its
  // own code to compare (Python's `==`, which makes a bound method set again the same listener).
  virtual bool same_listener_as(const IntentPartialHandler& other) const { return &other == this; }
};

// Told that a helper agent is about to run, with its name and its session as JSON text; a text it
// answers is loaded as the helper's session.
class SubEngineStartHandler {
 public:
  virtual ~SubEngineStartHandler() = default;
  virtual asio::awaitable<std::optional<std::string>> call(std::string helper,
                                                           std::string session) = 0;
};

// Told that a helper agent's run has finished, with its name and its session as JSON text.
class SubEngineCompleteHandler {
 public:
  virtual ~SubEngineCompleteHandler() = default;
  virtual asio::awaitable<void> call(std::string helper, std::string session) = 0;
};

using ToolCallbackPtr = std::shared_ptr<ToolCallback>;
using MiddlewareCallbackPtr = std::shared_ptr<MiddlewareCallback>;
using IntentHandlerPtr = std::shared_ptr<IntentHandler>;
using IntentPartialHandlerPtr = std::shared_ptr<IntentPartialHandler>;
using SubEngineStartHandlerPtr = std::shared_ptr<SubEngineStartHandler>;
using SubEngineCompleteHandlerPtr = std::shared_ptr<SubEngineCompleteHandler>;

}  // namespace tolvane::engine
