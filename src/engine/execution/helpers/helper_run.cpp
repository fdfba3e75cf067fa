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
#include "engine/helper_view.h"
#include "json/access.h"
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

Json handoff_stop() {
  Json result = Json::object();
  result["__handoff_stop"] = true;
  return result;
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

}  // namespace

asio::awaitable<Result<CallRecord>> Engine::boxed_helper_call(Json payload) {
  SharedCell<SubEngineStartHandlerPtr> start_slot = on_sub_engine_start;
  SharedCell<SubEngineCompleteHandlerPtr> complete_slot = on_sub_engine_complete;
  co_return co_await run_helper_call(std::move(payload), std::move(start_slot),
                                     std::move(complete_slot));
}

asio::awaitable<Result<CallRecord>> Engine::run_helper_call(
    Json payload, SharedCell<SubEngineStartHandlerPtr> start_slot,
    SharedCell<SubEngineCompleteHandlerPtr> complete_slot) {
  const std::string* type = json::string_member(payload, "type");
  std::string helper = type != nullptr ? *type : std::string();
  const Json* args = json::member(payload, "args");
  Json arguments = args != nullptr ? *args : Json();

  // Resolved before it goes on the stack: a name the agent does not declare must not stay there,
  // or every later run would try to resume it and fail the same way.
  Result<HelperAgentView> view = helper_agent_ir(ir_, helper);
  if (!view) co_return std::unexpected(std::move(view.error()));

  // A fresh call puts the helper on the stack; a resumed one finds it there already.
  session->with([&](session::SessionState& state) {
    const bool resuming = active_helpers->with(
        [](std::optional<std::vector<std::string>>& list) { return list.has_value(); });
    if (!resuming) state.stack.push_back(helper);
  });
  const std::vector<std::string> tool_names = lent_tool_names(*view);
  const HandoffMode mode = view->handoff;
  std::shared_ptr<Engine> sub = Engine::create(std::move(view->ir));

  // Each parent cell is held while the helper's same cell is filled.
  drivers->with([&](DriverTable& parent) {
    sub->drivers->with([&](DriverTable& own) {
      for (const auto& [id, driver] : parent) own[id] = driver;
    });
  });
  tools->with([&](ToolTable& parent) {
    sub->tools->with([&](ToolTable& own) {
      for (const std::string& name : tool_names) {
        const auto found = parent.find(name);
        if (found != parent.end()) own[name] = found->second;
      }
    });
  });
  context->with([&](std::optional<Json>& parent) {
    if (parent) sub->set_context(*parent);
  });
  if (mode != HandoffMode::None) {
    on_intent->with([&](IntentHandlerPtr& parent) {
      if (parent) sub->set_intent_listener(parent);
    });
    on_intent_partial->with([&](IntentPartialHandlerPtr& parent) {
      if (parent) sub->set_intent_partial_listener(parent);
    });
  }
  if (Result<std::string> prompt = sub->generate_prompt()) {
    sub->session->with(
        [&](session::SessionState& state) { state.set_system_prompt(std::move(*prompt)); });
  }

  SubEngineStartHandlerPtr on_start =
      start_slot->with([](SubEngineStartHandlerPtr& held) { return held; });
  if (on_start) {
    Result<std::string> exported = sub->export_session();
    std::string session_text = exported ? std::move(*exported) : std::string(kEmptySession);
    if (middleware_callback()) {
      Json start = Json::object();
      start["type"] = "sub_engine_start";
      start["helper"] = helper;
      start["session"] = session_value(session_text);
      start["context"] = event_context(helper, std::nullopt, std::nullopt).to_json_value();
      co_await emit_middleware_event(std::move(start));
    }
    std::string name = helper;
    std::optional<std::string> loaded = co_await on_start->call(std::move(name),
                                                                std::move(session_text));
    // A session the helper cannot read is ignored: it starts with its fresh one.
    if (loaded) (void)sub->import_session(*loaded);
  }
  on_start.reset();

  // Resuming an active helper: it receives the whole list, and the parent forgets it.
  std::optional<std::vector<std::string>> initial_stack;
  active_helpers->with([&](std::optional<std::vector<std::string>>& list) {
    if (list && !list->empty() && list->front() == helper) {
      initial_stack = std::move(list);
      list.reset();
    }
  });
  std::optional<Json> input;
  if (!initial_stack) {
    input = arguments;
  } else if (initial_stack->size() == 1) {
    run_input->with([&](std::optional<Json>& parent) {
      input = std::move(parent);
      parent.reset();
    });
  }

  Result<void> ran = co_await sub->run(std::move(input), std::move(initial_stack));
  if (!ran) co_return std::unexpected(std::move(ran.error()));

  SubEngineCompleteHandlerPtr on_complete =
      complete_slot->with([](SubEngineCompleteHandlerPtr& held) { return held; });
  if (on_complete) {
    if (Result<std::string> exported = sub->export_session()) {
      std::string name = helper;
      std::string session_text = std::move(*exported);
      co_await on_complete->call(std::move(name), std::move(session_text));
    }
  }
  on_complete.reset();
  // The helper's engine is dropped after this: exporting its session for no middleware would
  // leave no trace but the time and memory it takes.
  if (middleware_callback()) {
    if (Result<std::string> exported = sub->export_session()) {
      Json end = Json::object();
      end["type"] = "sub_engine_complete";
      end["helper"] = helper;
      end["session"] = session_value(*exported);
      end["context"] = event_context(helper, std::nullopt, std::nullopt).to_json_value();
      co_await emit_middleware_event(std::move(end));
    }
  }

  const std::string answer = sub->session->with([](session::SessionState& state) {
    return state.turns.empty() ? std::string() : state.turns.back().model_response;
  });
  const bool responded = sub->response_intent_seen->with([](bool& seen) { return seen; });
  const bool terminal = sub->terminal_intent_seen->with([](bool& seen) { return seen; });

  bool done = true;  // whether the helper leaves the parent's stack
  Json result;
  switch (mode) {
    case HandoffMode::User:
      done = responded;
      result = handoff_stop();
      break;
    case HandoffMode::ThenContinue:
      done = responded;
      if (responded) {
        result = Json::object();
        result["status"] = "complete";
        result["note"] = helper + std::string(kResponded);
      } else {
        result = handoff_stop();
      }
      break;
    case HandoffMode::None:
      done = responded || !terminal;
      if (done) {
        result = Json::object();
        result["result"] = answer;
      } else {
        result = handoff_stop();
      }
      break;
  }
  if (done) {
    session->with([](session::SessionState& state) {
      if (!state.stack.empty()) state.stack.pop_back();
    });
  }
  co_return CallRecord{std::move(helper), std::move(arguments), std::move(result)};
}

}  // namespace tolvane::engine
