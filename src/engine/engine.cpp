#include "engine/engine.h"

#include <cstddef>
#include <string_view>
#include <utility>

namespace tolvane::engine {
namespace {

template <class T>
SharedCell<T> make_cell(std::string_view name, T value = T{}) {
  return std::make_shared<Cell<T>>(name, std::move(value));
}

// The orchestrator of an agent: its block kinds enabled and its signatures registered, in the
// order the protocol parser expects them.
protocol::Orchestrator configure_orchestrator(const ir::AgentIR& ir) {
  protocol::Orchestrator orchestrator;
  const ir::TypeTable* types = ir.types ? &*ir.types : nullptr;
  for (const char* kind :
       {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
    orchestrator.enable_event(kind);
  }
  if (!ir.components.empty()) {
    orchestrator.enable_event("component");
    orchestrator.enable_event("render_component");
    for (const ir::ComponentIR& component : ir.components) {
      orchestrator.register_component(component, types);
    }
  }
  if (ir.customIntents) {
    for (const ir::CustomIntentIR& intent : *ir.customIntents) {
      orchestrator.enable_event(intent.name);
      orchestrator.register_custom_intent(intent.name, intent.fields, types);
    }
  }
  for (const ir::ToolIR& tool : ir.tools) orchestrator.register_tool(tool.name, tool.params, types);
  for (const ir::WorkflowIR& workflow : ir.workflows) {
    orchestrator.register_workflow(workflow.flowName, workflow.flowParams, types);
  }
  for (const ir::HelperIR& helper : ir.helpers) {
    orchestrator.register_schema(helper.name, helper.input, types);
  }
  if (ir.output) orchestrator.register_output_schema(*ir.output, types);
  return orchestrator;
}

}  // namespace

std::shared_ptr<Engine> Engine::create(ir::AgentIR ir) {
  protocol::Orchestrator orchestrator = configure_orchestrator(ir);
  auto partials = make_cell<protocol::PartialsTracker>("partial_text_map");
  auto partial_slot = make_cell<IntentPartialHandlerPtr>("on_intent_partial");
  auto pending = make_cell<PendingIntents>("pending_intents");
  // The callbacks hold the queue, the map and the slot, never the engine: the orchestrator's
  // events reach nothing else.
  orchestrator.set_final_callback([pending](std::string kind, Json value) {
    push_pending_intent(*pending, std::move(kind), std::move(value));
  });
  orchestrator.set_partial_callback(
      [agent = ir.name, partials, partial_slot](const std::string& kind, const Json& value) {
        response_text_delta(agent, *partials, *partial_slot, kind, value);
      });
  // Without a listener the orchestrator does not write out streamed response text only to have
  // it dropped here; the map learns those texts before it next computes a delta.
  orchestrator.set_partial_listening(
      [partial_slot] {
        bool listening = false;
        partial_slot->try_with(
            [&](IntentPartialHandlerPtr& held) { listening = held != nullptr; });
        return listening;
      },
      [agent = ir.name, partials](std::uint64_t segment, std::string_view text) {
        partials->try_with([&](protocol::PartialsTracker& map) {
          protocol::remember_text(map, agent, "response_text", segment, text);
        });
      });
  return std::make_shared<Engine>(Passkey{}, std::move(ir), std::move(orchestrator),
                                  std::move(pending), std::move(partials),
                                  std::move(partial_slot));
}

Engine::Engine(Passkey, ir::AgentIR ir, protocol::Orchestrator orchestrator,
               SharedCell<PendingIntents> pending, SharedCell<protocol::PartialsTracker> partials,
               SharedCell<IntentPartialHandlerPtr> partial_slot)
    : ir_(std::move(ir)),
      session(make_cell<session::SessionState>("session")),
      tools(make_cell<ToolTable>("tools")),
      orchestrator(make_cell<protocol::Orchestrator>("orchestrator", std::move(orchestrator))),
      drivers(make_cell<DriverTable>("drivers")),
      context(make_cell<std::optional<Json>>("context")),
      pending_intents(std::move(pending)),
      stream_events(std::make_shared<StreamEventLog>()),
      turn_results(make_cell<std::vector<TurnResult>>("turn_results")),
      turn_text(make_cell<std::string>("turn_text")),
      structured_output_cell(make_cell<Json>("structured_output")),
      on_intent(make_cell<IntentHandlerPtr>("on_intent")),
      on_intent_partial(std::move(partial_slot)),
      on_sub_engine_start(make_cell<SubEngineStartHandlerPtr>("on_sub_engine_start")),
      on_sub_engine_complete(make_cell<SubEngineCompleteHandlerPtr>("on_sub_engine_complete")),
      on_middleware_event(make_cell<MiddlewareCallbackPtr>("on_middleware_event")),
      active_helpers(make_cell<std::optional<std::vector<std::string>>>("active_helpers")),
      terminal_intent_seen(make_cell<bool>("terminal_intent_seen", false)),
      response_intent_seen(make_cell<bool>("response_intent_seen", false)),
      run_input(make_cell<std::optional<Json>>("run_input")),
      prompt_context_keys(make_cell<std::set<std::string>>("prompt_context_keys")),
      run_metadata(make_cell<session::RunMetadata>("run_metadata")),
      native_tool_cache(
          make_cell<std::optional<providers::NativeToolRegistry>>("native_tool_cache")),
      force_start_count(make_cell<std::uint32_t>("force_start_count", 0)),
      partials_(std::move(partials)),
      run_gate_(std::make_shared<RunGate>()) {}

// ---- configuration and listeners ----

namespace {

// Sets each member of `patch` in `object`: an existing key keeps its place and takes the new
// value, a new key is appended. Object lookup is hashed, so merging large objects stays linear.
void assign_members(Json& object, Json patch) {
  auto& members = object.get_ref<Json::object_t&>();
  auto& updates = patch.get_ref<Json::object_t&>();
  members.reserve(members.size() + updates.size());
  for (auto& [key, value] : updates) members.insert_or_assign(key, std::move(value));
}

}  // namespace

void Engine::set_context(Json value) {
  context->with([&](std::optional<Json>& current) {
    if (!current) {
      if (value.is_object()) {
        current = std::move(value);
        return;
      }
      current = Json::object();
    }
    // Once set, the context is always an object.
    if (value.is_object()) {
      assign_members(*current, std::move(value));
    } else {
      Json patch = Json::object();
      patch["dynamic_context"] = std::move(value);
      assign_members(*current, std::move(patch));
    }
  });
}

void Engine::clear_session() {
  session->with([](session::SessionState& state) { state.clear(); });
}

void Engine::register_tool(std::string name, ToolCallbackPtr callback) {
  // The replaced callback is released after the lock, so its holder's clean-up (a Python
  // reference) never runs under an engine lock.
  ToolCallbackPtr replaced;
  tools->with([&](ToolTable& table) {
    ToolCallbackPtr& entry = table[std::move(name)];
    replaced = std::exchange(entry, std::move(callback));
  });
}

void Engine::register_driver(std::string provider_id, ModelDriverPtr driver) {
  ModelDriverPtr replaced;
  drivers->with([&](DriverTable& table) {
    ModelDriverPtr& entry = table[std::move(provider_id)];
    replaced = std::exchange(entry, std::move(driver));
  });
}

namespace {

// Stores `listener` in the slot; the previous one is released after the lock.
template <class P>
void replace_slot(Cell<P>& slot, P listener) {
  P replaced;
  slot.with([&](P& held) { replaced = std::exchange(held, std::move(listener)); });
}

}  // namespace

void Engine::set_intent_listener(IntentHandlerPtr listener) {
  replace_slot(*on_intent, std::move(listener));
}
void Engine::set_intent_partial_listener(IntentPartialHandlerPtr listener) {
  replace_slot(*on_intent_partial, std::move(listener));
}
void Engine::set_sub_engine_start_listener(SubEngineStartHandlerPtr listener) {
  replace_slot(*on_sub_engine_start, std::move(listener));
}
void Engine::set_sub_engine_complete_listener(SubEngineCompleteHandlerPtr listener) {
  replace_slot(*on_sub_engine_complete, std::move(listener));
}
void Engine::set_middleware_listener(MiddlewareCallbackPtr listener) {
  replace_slot(*on_middleware_event, std::move(listener));
}

void Engine::clear_intent_listeners() {
  replace_slot(*on_intent, IntentHandlerPtr());
  replace_slot(*on_intent_partial, IntentPartialHandlerPtr());
}

void Engine::clear_sub_engine_listeners() {
  replace_slot(*on_sub_engine_start, SubEngineStartHandlerPtr());
  replace_slot(*on_sub_engine_complete, SubEngineCompleteHandlerPtr());
}

void Engine::clear_middleware_listener() {
  replace_slot(*on_middleware_event, MiddlewareCallbackPtr());
}

providers::NativeToolRegistry Engine::native_tools() {
  // Built under the lock, so concurrent first calls build it once.
  return native_tool_cache->with([&](std::optional<providers::NativeToolRegistry>& cache) {
    if (!cache) cache = providers::NativeToolRegistry::build(ir_, true);
    return *cache;
  });
}

std::string tool_protocol_of(const ir::AgentIR& ir) {
  if (!ir.modelConfig.empty()) {
    const auto& config = ir.modelConfig.front().defaultConfig;
    if (config && config->toolProtocol) return *config->toolProtocol;
  }
  return "block";
}

// ---- middleware ----

MiddlewareCallbackPtr Engine::middleware_callback() {
  return on_middleware_event->with([](MiddlewareCallbackPtr& held) { return held; });
}

session::EventContext Engine::event_context(std::string agent, std::optional<std::string> raw_block,
                                            std::optional<std::string> system_prompt) {
  session::EventContext context_record;
  context_record.active_agent = std::move(agent);
  session->with([&](session::SessionState& state) {
    context_record.stack = state.stack;
    context_record.root_agent = state.stack.empty() ? ir_.name : state.stack.front();
  });
  context_record.system_prompt = std::move(system_prompt);
  context_record.raw_block = std::move(raw_block);
  return context_record;
}

}  // namespace tolvane::engine
