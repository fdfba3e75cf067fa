// The batch itself: each intent through its hooks, then carried out as a call, a terminal
// intent, or (beside a call) dropped; the held-back calls joined at the end.
#include "engine/execution/intent_batch.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/access.h"
#include "json/equal.h"
#include "runtime/join.h"

namespace tolvane::engine {
namespace {

constexpr std::string_view kHandoffStop = "__handoff_stop";

constexpr std::string_view kResponseText = "response_text";
constexpr std::string_view kResponseSchema = "response_schema";
constexpr std::string_view kSkipped = "skipped";
constexpr std::string_view kToolSkipped = "tool_skipped";

bool is_response_kind(std::string_view kind) {
  return kind == kResponseText || kind == kResponseSchema;
}

// {"name", "args", "result"}, with "overridden": true for a result a hook gave.
Json result_record(const CallRecord& call, bool overridden) {
  Json record = Json::object();
  record["name"] = call.name;
  record["args"] = call.arguments;
  record["result"] = call.result;
  if (overridden) record["overridden"] = true;
  return record;
}

// The call of a call intent's payload {"type": name, "args": arguments}: a missing name is empty,
// missing arguments null.
CallRequest call_request(IntentCall call, const Json& payload) {
  const std::string* type = json::string_member(payload, "type");
  const Json* args = json::member(payload, "args");
  return CallRequest{call.kind, type != nullptr ? *type : std::string(),
                     args != nullptr ? *args : Json(), std::move(call.native)};
}

// The result that answers a native call which a hook skipped: {"skipped": true}.
Json skipped_result() {
  Json result = Json::object();
  result[kSkipped] = true;
  return result;
}

}  // namespace

Json handoff_stop() {
  Json result = Json::object();
  result[kHandoffStop] = true;
  return result;
}

bool is_handoff_stop(const Json& result) {
  const Json* stop = json::member(result, kHandoffStop);
  return stop != nullptr && stop->is_boolean() && stop->get<bool>();
}

asio::awaitable<Result<IntentBatchOutcome>> IntentBatch::run() {
  std::vector<PendingIntent> batch =
      run_.intents().with([](PendingIntents& queue) { return queue.take(); });
  bool beside_calls = false;
  for (const PendingIntent& intent : batch) {
    if (intent.call) beside_calls = true;
  }
  for (PendingIntent& intent : batch) {
    Result<void> taken = co_await take_intent(std::move(intent), beside_calls);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
  }
  if (!queued_.empty()) {
    Result<void> joined = co_await join_queued();
    if (!joined) co_return std::unexpected(std::move(joined.error()));
  }
  state_.turn->with([&](TurnState& turn) {
    for (CallRecord& result : results_) turn.results.push_back(std::move(result));
  });
  co_return outcome_;
}

asio::awaitable<Result<void>> IntentBatch::take_intent(PendingIntent intent, bool beside_calls) {
  // Nothing of a stopped run starts: an intent after the cancel is not looked at.
  run_.throw_if_stopped();
  // Beside a call, the model's answer text is not the turn's answer: the call's result is
  // what the model will see next.
  if (beside_calls && is_response_kind(intent.kind)) co_return Result<void>();
  session::IntentHookAnswer answer = co_await ask_hooks(intent);
  Json payload = std::move(intent.payload);
  json::swap_remove(payload, "_raw");
  state_.number_stream_event();

  if (intent.call) {
    co_return co_await take_call(std::move(*intent.call), std::move(payload), std::move(answer));
  }
  // Any other kind ends the turn: its payload is the turn's structured output.
  outcome_.terminal = true;
  const bool response = is_response_kind(intent.kind);
  state_.turn->with([&](TurnState& turn) {
    turn.structured_output = std::move(payload);
    turn.terminal_intent_seen = true;
    if (response) turn.response_intent_seen = true;
  });
  co_return Result<void>();
}

asio::awaitable<Result<void>> IntentBatch::take_call(IntentCall intent_call, Json payload,
                                                     session::IntentHookAnswer answer) {
  using Answer = session::IntentHookAnswer::Kind;
  CallRequest call = call_request(std::move(intent_call), payload);
  if (answer.kind == Answer::Skip) {
    if (call.kind == CallKind::Tool) {
      std::string intent(kToolSkipped);
      co_await apply_intent_hooks(std::move(intent), std::move(payload));
    }
    // A skipped native call is still answered, by its own id; no hook hears of that answer and
    // it counts as no action.
    if (call.native) results_.push_back(std::move(call).answer(skipped_result()));
    co_return Result<void>();
  }
  outcome_.actions = true;
  if (answer.kind == Answer::Replace) {
    CallRecord replaced = std::move(call).answer(std::move(answer.result));
    co_await record(std::move(replaced), true);
    co_return Result<void>();
  }
  if (call.kind != CallKind::Helper) {
    queued_.push_back(std::move(call));
    co_return Result<void>();
  }
  // A helper runs now, to its end, before the next intent is looked at.
  Result<CallRecord> helper = co_await run_helper(std::move(call));
  if (!helper) co_return std::unexpected(std::move(helper.error()));
  if (is_handoff_stop(helper->result)) {
    outcome_.terminal = true;
    outcome_.hard_stop = true;
  }
  co_await record(std::move(*helper), false);
  co_return Result<void>();
}

asio::awaitable<Result<void>> IntentBatch::join_queued() {
  std::vector<asio::awaitable<Result<CallRecord>>> calls;
  calls.reserve(queued_.size());
  for (CallRequest& call : queued_) calls.push_back(execute_call(std::move(call)));
  queued_.clear();
  std::vector<Result<CallRecord>> done = co_await runtime::join_all(std::move(calls));
  for (Result<CallRecord>& call : done) {
    if (!call) co_return std::unexpected(std::move(call.error()));
    co_await record(std::move(*call), false);
  }
  co_return Result<void>();
}

asio::awaitable<void> IntentBatch::record(CallRecord call, bool overridden) {
  std::string intent(session::result_intent_name(call.kind));
  Json announced = result_record(call, overridden);
  co_await apply_intent_hooks(std::move(intent), std::move(announced));
  results_.push_back(std::move(call));
}

asio::awaitable<Result<CallRecord>> IntentBatch::execute_call(CallRequest call) {
  if (call.kind == CallKind::Tool) co_return co_await execute_tool(std::move(call));
  co_return co_await execute_workflow(std::move(call));
}

}  // namespace tolvane::engine
