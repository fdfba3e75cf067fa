#pragma once
// The intent batch: every intent queued since the previous batch, passed through the hooks and
// carried out. Helper calls run at once, one after the other, each as a nested engine; tool and
// workflow calls are held back and joined after the last intent, their results taken in queue
// order and added to the turn.
//
// Every operation runs on the task that awaits `run` and keeps to its strand: the host's awaited
// hooks find their event loop by it. Every host call (tool functions and workflow evaluation on
// the blocking pool, the hooks) takes the run's `CallLane`, so the batch's calls reach the host
// one at a time, in order.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/run/run_scope.h"
#include "engine/state.h"
#include "ir/error.h"
#include "json/value.h"
#include "session/middleware_answer.h"

namespace tolvane::engine {

// What one batch of intents did: a terminal intent ran, a tool, workflow or helper call ran, a
// helper asked to end the loop.
struct IntentBatchOutcome {
  bool terminal = false;
  bool actions = false;
  bool hard_stop = false;
};

// A call as the batch runs it: its kind, the name and arguments the intent gave, and for a native
// call the provider's identity of it, which its record keeps.
struct CallRequest {
  CallKind kind = CallKind::Tool;
  std::string name;
  Json arguments;
  std::optional<NativeCallId> native{};

  // The record of this call answered with `result`.
  CallRecord answer(Json result) && {
    return CallRecord{kind, std::move(name), std::move(arguments), std::move(result),
                      std::move(native)};
  }
};

// The result by which a helper asks the loop to end: {"__handoff_stop": true}.
Json handoff_stop();
// Whether a result asks so.
bool is_handoff_stop(const Json& result);

// The on_intent handler's answer for an intent of `run`, called in the run's lane; no answer at
// once without a handler.
asio::awaitable<session::IntentHookAnswer> call_intent_handler(RunScope& run, std::string kind,
                                                               Json payload);

class Engine;

class IntentBatch {
 public:
  // A batch of the run that owns `run` (or of the host's own scope): it takes the intents queued
  // there, and a helper it runs is part of that run: stopping the run stops the helper.
  explicit IntentBatch(RunScope& run) : run_(run), state_(run.state()) {}
  IntentBatch(const IntentBatch&) = delete;
  IntentBatch& operator=(const IntentBatch&) = delete;

  // Takes every queued intent and runs them.
  asio::awaitable<Result<IntentBatchOutcome>> run();

 private:
  // One intent of the batch; a tool or workflow call is queued in `queued_`.
  asio::awaitable<Result<void>> take_intent(PendingIntent intent, bool beside_calls);
  // A call intent after its hooks answered.
  asio::awaitable<Result<void>> take_call(IntentCall call, Json payload,
                                          session::IntentHookAnswer answer);
  // Runs the queued calls jointly and records their results in queue order.
  asio::awaitable<Result<void>> join_queued();
  // Records a call's result: the "{kind}_result" hooks, then the turn's list.
  asio::awaitable<void> record(CallRecord call, bool overridden);

  // ---- hooks (intent_hooks.cpp) ----

  // The middleware "intent" event for one intent (its payload as queued, "_raw" included).
  asio::awaitable<session::IntentHookAnswer> intent_middleware(std::string name, const Json& value);
  // The middleware, then (without its answer) the on_intent handler, asked about an intent.
  asio::awaitable<session::IntentHookAnswer> ask_hooks(const PendingIntent& intent);
  // Tells the middleware ("intent" event) and then, unless the middleware skipped, the on_intent
  // handler about a record; both answers are dropped.
  asio::awaitable<void> apply_intent_hooks(std::string name, Json value);
  // The middleware `callback` (read by the caller, who builds nothing without one) given
  // `payload`, in the run's lane.
  asio::awaitable<std::optional<Json>> middleware_hook(Json payload,
                                                       MiddlewareCallbackPtr callback);

  // ---- the calls (tools/, workflows/, helpers/) ----

  // One joined call of a batch.
  asio::awaitable<Result<CallRecord>> execute_call(CallRequest call);
  // A tool call: never fails; a failure becomes the result {"error": ...}.
  asio::awaitable<CallRecord> execute_tool(CallRequest call);
  // Announces a failed tool call: the "tool_error" intent hooks, then the middleware error event.
  asio::awaitable<void> report_tool_failure(std::string tool, std::string message);
  // A workflow call: its statements evaluated in order, helper markers run as helper calls.
  asio::awaitable<Result<CallRecord>> execute_workflow(CallRequest call);
  // A helper agent as a nested engine.
  asio::awaitable<Result<CallRecord>> run_helper(CallRequest call);
  // The sub-engine start listener and the middleware told of the helper's engine; the session
  // the listener answers is loaded into it.
  asio::awaitable<void> announce_helper_start(Engine& helper_engine, const std::string& helper);
  // The sub-engine complete listener and the middleware told of the helper's finished run.
  asio::awaitable<void> announce_helper_end(Engine& helper_engine, const std::string& helper);

  RunScope& run_;
  EngineState& state_;
  IntentBatchOutcome outcome_;
  std::vector<CallRequest> queued_;
  std::vector<CallRecord> results_;
};

}  // namespace tolvane::engine
