// The intent batch executor: every intent queued since the previous batch, passed through the
// hooks and carried out. Helper calls run at once, one after the other; tool and workflow calls
// are held back and joined after the last intent, their results taken in queue order.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/execution/call_lane.h"
#include "json/access.h"
#include "json/equal.h"
#include "runtime/join.h"

namespace tolvane::engine {
namespace {

constexpr std::string_view kToolCall = "tool_call";
constexpr std::string_view kWorkflowCall = "workflow_call";
constexpr std::string_view kHelperCall = "helper_call";
constexpr std::string_view kResponseText = "response_text";
constexpr std::string_view kResponseSchema = "response_schema";

constexpr std::string_view kHandoffStop = "__handoff_stop";

bool is_call_kind(std::string_view kind) {
  return kind == kToolCall || kind == kWorkflowCall || kind == kHelperCall;
}

bool is_response_kind(std::string_view kind) {
  return kind == kResponseText || kind == kResponseSchema;
}

// {"name", "args", "result"}, with "overridden": true for a result a hook gave.
Json result_record(std::string name, Json arguments, Json result, bool overridden) {
  Json record = Json::object();
  record["name"] = std::move(name);
  record["args"] = std::move(arguments);
  record["result"] = std::move(result);
  if (overridden) record["overridden"] = true;
  return record;
}

}  // namespace

asio::awaitable<Result<IntentBatchOutcome>> Engine::process_intents() {
  PendingIntents batch =
      pending_intents->with([](PendingIntents& queue) { return std::exchange(queue, {}); });

  bool has_call_intents = false;
  for (const PendingIntent& intent : batch) {
    if (is_call_kind(intent.kind)) has_call_intents = true;
  }
  IntentBatchOutcome outcome;
  std::vector<QueuedCall> queued;
  std::vector<TurnResult> results;

  for (PendingIntent& intent : batch) {
    // Beside a call, the model's answer text is not the turn's answer: the call's result is
    // what the model will see next.
    if (has_call_intents && is_response_kind(intent.kind)) continue;

    session::IntentHookAnswer answer =
        co_await run_intent_middleware(intent.kind, agent_name(), intent.payload);
    // The handler's copy is made only for a handler: the payload may hold the whole answer.
    if (answer.kind == session::IntentHookAnswer::Kind::None && has_intent_handler()) {
      Json stripped = strip_raw_key(intent.payload);
      answer = co_await call_intent_handler(intent.kind, std::move(stripped));
    }
    Json payload = std::move(intent.payload);
    json::swap_remove(payload, "_raw");
    push_intent_event(intent.kind, payload);

    const std::string& kind = intent.kind;
    if (is_call_kind(kind)) {
      if (answer.kind == session::IntentHookAnswer::Kind::Replace) {
        const std::string* type = json::string_member(payload, "type");
        std::string name = type != nullptr ? *type : std::string();
        const Json* args = json::member(payload, "args");
        Json arguments = args != nullptr ? *args : Json();
        std::string record_type = kind == kToolCall       ? "tool_result"
                                  : kind == kWorkflowCall ? "workflow_result"
                                                          : "helper_result";
        std::string recorded = kind == kToolCall       ? name
                               : kind == kWorkflowCall ? "workflow:" + name
                                                       : "helper:" + name;
        Json record = result_record(name, arguments, answer.result, true);
        co_await apply_intent_hooks(std::move(record_type), std::move(record));
        results.push_back(TurnResult{std::move(recorded), std::move(arguments),
                                     std::move(answer.result)});
        outcome.actions = true;
        continue;
      }
      if (answer.kind == session::IntentHookAnswer::Kind::Skip) {
        if (kind == kToolCall) {
          std::string record_type = "tool_skipped";
          co_await apply_intent_hooks(std::move(record_type), std::move(payload));
        }
        continue;
      }
      if (kind == kToolCall || kind == kWorkflowCall) {
        queued.push_back(QueuedCall{kind == kToolCall ? CallKind::Tool : CallKind::Workflow,
                                    std::move(payload)});
        outcome.actions = true;
        continue;
      }
      // A helper runs now, to its end, before the next intent is looked at.
      Result<CallRecord> helper = co_await boxed_helper_call(std::move(payload));
      if (!helper) co_return std::unexpected(std::move(helper.error()));
      const Json* stop = json::member(helper->result, kHandoffStop);
      if (stop != nullptr && stop->is_boolean() && stop->get<bool>()) {
        outcome.terminal = true;
        outcome.hard_stop = true;
      }
      std::string record_type = "helper_result";
      Json record = result_record(helper->name, helper->arguments, helper->result, false);
      co_await apply_intent_hooks(std::move(record_type), std::move(record));
      results.push_back(TurnResult{"helper:" + helper->name, std::move(helper->arguments),
                                   std::move(helper->result)});
      outcome.actions = true;
      continue;
    }

    // Any other kind ends the turn: its payload is the turn's structured output.
    outcome.terminal = true;
    structured_output_cell->with([&](Json& output) { output = std::move(payload); });
    terminal_intent_seen->with([](bool& seen) { seen = true; });
    if (is_response_kind(kind)) response_intent_seen->with([](bool& seen) { seen = true; });
  }

  if (!queued.empty()) {
    auto lane = std::make_shared<CallLane>();
    std::vector<asio::awaitable<Result<CallOutcome>>> calls;
    calls.reserve(queued.size());
    for (QueuedCall& call : queued) calls.push_back(execute_call(std::move(call), lane));
    std::vector<Result<CallOutcome>> outcomes =
        co_await runtime::join_all(std::move(calls));
    for (Result<CallOutcome>& call : outcomes) {
      if (!call) co_return std::unexpected(std::move(call.error()));
      Json record = result_record(call->name, call->arguments, call->result, false);
      co_await apply_intent_hooks(call->record_type, std::move(record));
      results.push_back(TurnResult{std::move(call->recorded_name), std::move(call->arguments),
                                   std::move(call->result)});
    }
  }

  turn_results->with([&](std::vector<TurnResult>& turn) {
    for (TurnResult& result : results) turn.push_back(std::move(result));
  });
  co_return outcome;
}

}  // namespace tolvane::engine
