// A helper agent run as a nested engine: a fresh engine from the helper's view of the IR, lent
// the parent's drivers, the tools the helper may use, the parent's context and (for helpers that
// hand off) the parent's intent listeners; announced to the parent's hooks; run once; its outcome
// turned into a result for the parent by the helper's hand-off mode.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/execution/call_lane.h"
#include "engine/execution/intent_batch.h"
#include "engine/run/middleware_hook.h"
#include "engine/helper_view.h"
#include "json/read.h"

namespace tolvane::engine {
namespace {

// Follows the helper's name in a thenContinue helper's result; the blanks and line feeds are part
// of what the parent's model reads.
constexpr std::string_view kResponded =
    " has responded to the user directly. No further action needed.\n"
    "                            unless you have distinct task that is differ from what we have "
    "completed entirely.\n"
    "                            you can end by providing a useful comment to the user\n"
    "                            ";

constexpr std::string_view kEmptySession = "{}";

// The session text as JSON; null when it does not read.
Json session_value(std::string_view text) {
  json::Expected<Json> value = json::parse(text);
  return value ? std::move(*value) : Json();
}

// The names of the tools a helper may use, in lending order: granted, its own (its view's list),
// then those its workflows list.
std::vector<std::string> lent_tool_names(const HelperAgentView& view) {
  std::vector<std::string> names = view.granted_tools;
  for (const ir::ToolIR& tool : view.ir.tools) names.push_back(tool.name);
  for (const ir::WorkflowIR& workflow : view.ir.workflows) {
    for (const ir::ToolIR& tool : workflow.tools) names.push_back(tool.name);
  }
  return names;
}

// The helper's engine, lent the parent's drivers, the tools the helper may use, the parent's
// context and (for helpers that hand off) the parent's intent listeners, with its prompt in its
// session. Each parent cell is held while the helper's same cell is filled. The listeners are
// not copied: the helper's engine reads the parent's slots whenever it calls one, so a listener
// set or cleared on the parent reaches a helper that is running, and the parent alone holds it.
std::shared_ptr<Engine> helper_engine(EngineState& parent, HelperAgentView view) {
  const std::vector<std::string> tool_names = lent_tool_names(view);
  std::optional<LentListeners> listeners;
  if (view.handoff != HandoffMode::None) listeners = parent.lend_listeners();
  std::shared_ptr<Engine> sub = Engine::create(std::move(view.ir), std::move(listeners));
  EngineState& own = sub->state();
  parent.drivers->with([&](DriverTable& lent) {
    own.drivers->with([&](DriverTable& held) {
      for (const auto& [id, driver] : lent) held[id] = driver;
    });
  });
  parent.tools->with([&](ToolTable& lent) {
    own.tools->with([&](ToolTable& held) {
      for (const std::string& name : tool_names) {
        const auto found = lent.find(name);
        if (found != lent.end()) held[name] = found->second;
      }
    });
  });
  parent.context->with([&](std::optional<Json>& lent) {
    if (lent) sub->set_context(*lent);
  });
  // A helper whose prompt fails starts without one; its run meets the failure.
  (void)own.store_system_prompt();
  return sub;
}

// What a helper's run starts from: resuming an active helper, it receives the whole list (which
// the parent forgets) and, as the last of it, the input of the parent's run (none when that run
// has none); a fresh call has its arguments as input.
struct HelperStart {
  std::optional<std::vector<std::string>> initial_stack;
  std::optional<Json> input;
};

HelperStart helper_start(RunScope& parent_run, const std::string& helper, const Json& arguments) {
  HelperStart start;
  parent_run.state().active_helpers->with([&](ActiveHelpers& list) {
    if (list && !list->empty() && list->front() == helper) {
      start.initial_stack = std::move(list);
      list.reset();
    }
  });
  if (!start.initial_stack) {
    start.input = arguments;
  } else if (start.initial_stack->size() == 1) {
    start.input = parent_run.take_input();
  }
  return start;
}

// The helper's result for the parent by its hand-off mode, and whether it leaves the parent's
// stack.
struct HelperEnd {
  bool done = true;
  Json result;
};

HelperEnd helper_end(EngineState& own, HandoffMode mode, const std::string& helper) {
  const std::string answer = own.session->with([](session::SessionState& state) {
    return state.turns.empty() ? std::string() : state.turns.back().model_response;
  });
  const auto [responded, terminal] = own.turn->with([](TurnState& turn) {
    return std::pair(turn.response_intent_seen, turn.terminal_intent_seen);
  });
  // A helper that is not done, and one that hands off to the user, ask the parent's loop to end.
  HelperEnd end{mode == HandoffMode::None ? responded || !terminal : responded, handoff_stop()};
  if (!end.done || mode == HandoffMode::User) return end;
  end.result = Json::object();
  if (mode == HandoffMode::ThenContinue) {
    end.result["status"] = "complete";
    end.result["note"] = helper + std::string(kResponded);
  } else {
    end.result["result"] = answer;
  }
  return end;
}

// The middleware's "sub_engine_start" / "sub_engine_complete" event.
Json helper_event(EngineState& parent, const char* type, const std::string& helper,
                  std::string_view session_text) {
  Json event = Json::object();
  event["type"] = type;
  event["helper"] = helper;
  event["session"] = session_value(session_text);
  event["context"] = parent.event_context(helper, std::nullopt, std::nullopt).to_json_value();
  return event;
}

}  // namespace

asio::awaitable<Result<CallRecord>> IntentBatch::run_helper(CallRequest call) {
  // Resolved before it goes on the stack: a name the agent does not declare must not stay there,
  // or every later run would try to resume it and fail the same way.
  Result<HelperAgentView> view = helper_agent_ir(state_.ir, call.name);
  if (!view) co_return std::unexpected(std::move(view.error()));

  // A fresh call puts the helper on the stack; a resumed one finds it there already.
  run_.change_session([&](session::SessionState& state) {
    const bool resuming =
        state_.active_helpers->with([](ActiveHelpers& list) { return list.has_value(); });
    if (!resuming) state.stack.push_back(call.name);
  });
  const HandoffMode mode = view->handoff;
  std::shared_ptr<Engine> sub = helper_engine(state_, std::move(*view));
  co_await announce_helper_start(*sub, call.name);

  HelperStart start = helper_start(run_, call.name, call.arguments);
  // The helper's run is part of this one: stopping this run stops it, and its host calls take
  // this run's lane.
  Result<void> ran =
      co_await sub->run(std::move(start.input), std::move(start.initial_stack), run_.ties());
  if (!ran) {
    // The helper's run refused its input, but this run has sent or changed something by now (the
    // helper is on its stack, its hooks ran): it fails like any other run.
    if (const auto* refused = ran.error().get_if<EngineError::InvalidInput>()) {
      co_return std::unexpected(EngineError::RunRefused{refused->message});
    }
    co_return std::unexpected(std::move(ran.error()));
  }
  co_await announce_helper_end(*sub, call.name);

  HelperEnd end = helper_end(sub->state(), mode, call.name);
  if (end.done) {
    run_.change_session([](session::SessionState& state) {
      if (!state.stack.empty()) state.stack.pop_back();
    });
  }
  co_return std::move(call).answer(std::move(end.result));
}

asio::awaitable<void> IntentBatch::announce_helper_start(Engine& sub, const std::string& helper) {
  SubEngineStartHandlerPtr on_start =
      state_.on_sub_engine_start->with([](SubEngineStartHandlerPtr& held) { return held; });
  if (!on_start) co_return;
  Result<std::string> exported = sub.export_session();
  std::string session_text = exported ? std::move(*exported) : std::string(kEmptySession);
  if (MiddlewareCallbackPtr callback = state_.middleware()) {
    Json event = helper_event(state_, "sub_engine_start", helper, session_text);
    co_await middleware_hook(std::move(event), std::move(callback));
  }
  std::string name = helper;
  asio::awaitable<std::optional<std::string>> call =
      on_start->call(std::move(name), std::move(session_text));
  std::optional<std::string> loaded = co_await in_lane(run_.lane(), std::move(call));
  on_start.reset();
  // A session the helper cannot read is ignored: it starts with its fresh one.
  if (loaded) (void)sub.import_session(*loaded);
}

asio::awaitable<void> IntentBatch::announce_helper_end(Engine& sub, const std::string& helper) {
  SubEngineCompleteHandlerPtr on_complete =
      state_.on_sub_engine_complete->with([](SubEngineCompleteHandlerPtr& held) { return held; });
  if (on_complete) {
    if (Result<std::string> exported = sub.export_session()) {
      std::string name = helper;
      std::string session_text = std::move(*exported);
      asio::awaitable<void> call = on_complete->call(std::move(name), std::move(session_text));
      co_await in_lane(run_.lane(), std::move(call));
    }
  }
  on_complete.reset();
  // The helper's engine is dropped after this: exporting its session for no middleware would
  // leave no trace but the time and memory it takes.
  MiddlewareCallbackPtr callback = state_.middleware();
  if (!callback) co_return;
  if (Result<std::string> exported = sub.export_session()) {
    Json event = helper_event(state_, "sub_engine_complete", helper, *exported);
    co_await middleware_hook(std::move(event), std::move(callback));
  }
}

}  // namespace tolvane::engine
