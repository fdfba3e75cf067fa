// A workflow call: the workflow's statements evaluated one after another against one scope.
// Evaluation is synchronous and may block in tool functions, so it runs on the blocking pool, in
// the batch's lane; a statement whose value asks for a helper agent (a helper-call or transfer
// marker) leaves the lane while the helper runs as a nested engine on the task.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/execution/intent_batch.h"
#include "engine/execution/call_lane.h"
#include "engine/execution/workflows/tool_function.h"
#include "eval/evaluator.h"
#include "eval/markers.h"
#include "json/access.h"
#include "runtime/blocking.h"

namespace tolvane::engine {
namespace {

// Where a stretch of evaluation stopped.
struct Stretch {
  std::size_t next = 0;          // the statement after the last one evaluated
  std::optional<Json> marker;    // the helper marker that stopped it, if one did
  std::optional<EngineError> error;
};

// What a workflow call's stretches evaluate and fill: the body, the IR its evaluators borrow,
// the functions, the scope, the current result, and the stop state of the run that called it.
struct Evaluation {
  std::vector<ir::ExpressionIR> body;
  std::shared_ptr<const ir::AgentIR> ir;
  eval::FunctionTable functions;
  eval::Scope scope;
  Json current;
  StopPtr stop;
};

// Evaluates statements from `first` until one yields a helper marker, one fails, the body ends,
// or the calling run was stopped (no statement starts after that; the caller finds it stopped).
// Plain values become the current result. Blocks; runs on a blocking thread.
Stretch evaluate_stretch(Evaluation& held, std::size_t first) {
  const std::vector<ir::ExpressionIR>& body = held.body;
  Stretch stretch;
  for (std::size_t i = first; i < body.size(); ++i) {
    if (held.stop && held.stop->stopped()) return stretch;
    stretch.next = i + 1;
    Result<Json> value = [&]() -> Result<Json> {
      try {
        const eval::Evaluator evaluator = eval::Evaluator::with_functions(*held.ir, held.functions);
        return evaluator.evaluate(body[i], held.scope);
      } catch (const std::exception& failure) {
        return std::unexpected(EngineError(EngineError::Evaluation{failure.what()}));
      } catch (...) {
        return std::unexpected(EngineError(EngineError::Evaluation{"unknown failure"}));
      }
    }();
    if (!value) {
      stretch.error = std::move(value.error());
      return stretch;
    }
    if (eval::is_helper_call_marker(*value) || eval::is_transfer_marker(*value)) {
      stretch.marker = std::move(*value);
      return stretch;
    }
    held.current = std::move(*value);
  }
  stretch.next = body.size();
  return stretch;
}

// The helper call a marker asks for.
CallRequest helper_request(const Json& marker, bool transfer) {
  CallRequest request{CallKind::Helper, {}, Json()};
  const std::string* name = json::string_member(marker, transfer ? "target" : "helper_name");
  if (name != nullptr) request.name = *name;
  if (transfer) {
    request.arguments = Json::object();
  } else if (const Json* args = json::member(marker, "args")) {
    request.arguments = *args;
  }
  return request;
}

// The function table of a workflow's evaluators: every registered tool is callable, whatever the
// workflow declares, for the task whose strand is `caller`.
eval::FunctionTable workflow_functions(EngineState& state, const asio::any_io_executor& caller) {
  eval::FunctionTable functions;
  state.tools->with([&](ToolTable& table) {
    for (const auto& [tool, callback] : table) {
      functions.insert_or_assign(
          tool, make_tool_function(tool_parameter_names(state.ir, tool), tool, callback, caller));
    }
  });
  return functions;
}

// The workflow's scope: the call's arguments (an object's members) and the context.
eval::Scope workflow_scope(EngineState& state, const Json& arguments) {
  eval::Scope scope;
  if (arguments.is_object()) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      scope.insert_or_assign(it.key(), it.value());
    }
  }
  state.context->with([&](std::optional<Json>& stored) {
    if (stored) scope.insert_or_assign("context", *stored);
  });
  return scope;
}

}  // namespace

asio::awaitable<Result<CallRecord>> IntentBatch::execute_workflow(CallRequest call) {
  const auto workflow =
      std::find_if(state_.ir.workflows.begin(), state_.ir.workflows.end(),
                   [&](const ir::WorkflowIR& entry) { return entry.flowName == call.name; });
  if (workflow == state_.ir.workflows.end()) {
    Json result = Json::object();
    result["error"] = "Workflow not found: " + call.name;
    co_return std::move(call).answer(std::move(result));
  }
  // Shared with the stretches: a cancelled run stops waiting for the stretch in progress, which
  // runs on to its end with what it holds.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto evaluation = std::make_shared<Evaluation>(Evaluation{
      workflow->body, std::make_shared<const ir::AgentIR>(state_.ir),
      workflow_functions(state_, strand), workflow_scope(state_, call.arguments), Json(),
      run_.stop()});

  std::size_t next = 0;
  while (next < evaluation->body.size()) {
    Stretch stretch;
    {
      LaneTurn turn = co_await run_.lane().enter();
      auto work = [evaluation, next] { return evaluate_stretch(*evaluation, next); };
      stretch = co_await runtime::run_blocking(std::move(work), run_.stop());
    }
    run_.throw_if_stopped();
    if (stretch.error) co_return std::unexpected(std::move(*stretch.error));
    next = stretch.next;
    if (!stretch.marker) break;

    // A helper-call flag wins over a transfer flag on the same object.
    const bool transfer = !eval::is_helper_call_marker(*stretch.marker);
    CallRequest request = helper_request(*stretch.marker, transfer);
    Result<CallRecord> helper = co_await run_helper(std::move(request));
    if (!helper) co_return std::unexpected(std::move(helper.error()));
    evaluation->current = std::move(helper->result);
    if (transfer && is_handoff_stop(evaluation->current)) break;
  }
  co_return std::move(call).answer(std::move(evaluation->current));
}

}  // namespace tolvane::engine
