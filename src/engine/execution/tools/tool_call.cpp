// A tool call of a batch. It never fails: whatever goes wrong becomes a result object for the
// model, announced to the intent hooks and to the middleware's error event first.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/execution/intent_batch.h"
#include "engine/execution/call_lane.h"
#include "engine/execution/tools/tool_invoke.h"
#include "engine/run/middleware_hook.h"
#include "runtime/blocking.h"

namespace tolvane::engine {
namespace {

constexpr std::string_view kToolError = "tool_error";

std::string tool_not_found(std::string_view name) { return "Tool not found: " + std::string(name); }
std::string tool_not_registered(std::string_view name) {
  return "Tool '" + std::string(name) + "' is not registered";
}

Json error_result(std::string text) {
  Json result = Json::object();
  result["error"] = std::move(text);
  return result;
}

}  // namespace

asio::awaitable<CallRecord> IntentBatch::execute_tool(CallRequest call) {
  ToolCallbackPtr tool = state_.tools->with([&](ToolTable& table) -> ToolCallbackPtr {
    const auto found = table.find(call.name);
    return found == table.end() ? nullptr : found->second;
  });
  if (!tool) {
    std::string message = tool_not_found(call.name);
    co_await report_tool_failure(call.name, std::move(message));
    Json result = error_result(tool_not_registered(call.name));
    co_return std::move(call).answer(std::move(result));
  }

  ToolOutcome outcome;
  {
    LaneTurn turn = co_await run_.lane().enter();
    // The tool gets its own copies: the arguments are reported as read, whatever it does, and
    // a cancelled run stops waiting while the tool runs on to its end with what it holds.
    auto work = [tool, copy = call.arguments, name = call.name]() mutable {
      return invoke_tool_guarded(*tool, name, copy);
    };
    // Queued behind other blocking work, the call never starts once the run was stopped.
    outcome = co_await runtime::run_blocking(std::move(work), run_.stop());
  }
  run_.throw_if_stopped();  // what a stopped run's tool answered goes nowhere
  if (!outcome) {
    std::string message = outcome.error();
    co_await report_tool_failure(call.name, std::move(message));
    Json result = error_result(std::move(outcome.error()));
    co_return std::move(call).answer(std::move(result));
  }
  co_return std::move(call).answer(std::move(*outcome));
}

asio::awaitable<void> IntentBatch::report_tool_failure(std::string tool, std::string message) {
  Json notice = Json::object();
  notice["tool"] = tool;
  notice["message"] = message;
  std::string intent(kToolError);
  co_await apply_intent_hooks(std::move(intent), std::move(notice));

  MiddlewareCallbackPtr callback = state_.middleware();
  if (!callback) co_return;  // nothing of the event is built for nobody
  session::ErrorPayload payload;
  payload.context = state_.event_context(state_.agent_name(), std::nullopt, std::nullopt);
  payload.error = Json::object();
  payload.error["kind"] = std::string(kToolError);
  payload.error["tool"] = std::move(tool);
  payload.error["message"] = std::move(message);
  Json event = session::MiddlewareEvent{std::move(payload)}.to_json_value();
  co_await middleware_hook(std::move(event), std::move(callback));
}

}  // namespace tolvane::engine
