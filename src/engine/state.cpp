// The engine's state: its creation with the orchestrator's callbacks, the session rules, the
// stream event log, the context and the hooks' small readers.
#include "engine/state.h"

#include <utility>

#include "engine/orchestrator_feed.h"

namespace tolvane::engine {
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

std::shared_ptr<EngineState> EngineState::create(ir::AgentIR ir) {
  protocol::Orchestrator orchestrator = configure_orchestrator(ir);
  SharedCell<IntentPartialHandlerPtr> partial_slot("on_intent_partial");
  SharedCell<PendingIntents> pending("pending_intents");
  // The callbacks hold the queue and the slot, never the state: the orchestrator's events reach
  // nothing else.
  orchestrator.set_final_callback([pending](std::string kind, Json value) {
    push_pending_intent(*pending, std::move(kind), std::move(value));
  });
  orchestrator.set_partial_callback(
      [agent = ir.name, partial_slot](const std::string& kind, const Json& value,
                                      const protocol::TextDelta* delta) {
        deliver_partial_event(agent, *partial_slot, kind, value, delta);
      });
  // Without a listener the orchestrator does not write out streamed response text only to have
  // it dropped here.
  orchestrator.set_partial_listening([partial_slot] {
    bool listening = false;
    partial_slot->try_with([&](IntentPartialHandlerPtr& held) { listening = held != nullptr; });
    return listening;
  });
  return std::make_shared<EngineState>(Passkey{}, std::move(ir), std::move(orchestrator),
                                       std::move(pending), std::move(partial_slot));
}

EngineState::EngineState(Passkey, ir::AgentIR agent, protocol::Orchestrator parser,
                         SharedCell<PendingIntents> pending,
                         SharedCell<IntentPartialHandlerPtr> partial_slot)
    : ir(std::move(agent)),
      orchestrator("orchestrator", std::move(parser)),
      pending_intents(std::move(pending)),
      on_intent_partial(std::move(partial_slot)) {}

// ---- session rules ----

void EngineState::reset_turn() {
  turn->with([](TurnState& held) { held.reset(); });
  // The orchestrator's reset also forgets the texts delivered: the segment numbers of the next
  // answer start again at 0, and a text remembered from this one would cut the start off the
  // next answer's first delta when they happen to share it.
  orchestrator->with([](protocol::Orchestrator& parser) { parser.reset(); });
}

void EngineState::reset_run() {
  reset_turn();
  session->with([](session::SessionState& state) { state.clear(); });
}

void EngineState::push_input_turn(const InputTurn& input) {
  session->with([&](session::SessionState& state) {
    if (input.parts) {
      state.push_turn_with_parts(input.text, *input.parts);
    } else {
      state.push_turn(input.text);
    }
  });
}

bool EngineState::helpers_from_stack(const session::SessionState& state) {
  ActiveHelpers helpers;
  if (state.stack.size() >= 2) helpers.emplace(state.stack.begin() + 1, state.stack.end());
  const bool any = helpers.has_value();
  active_helpers->with([&](ActiveHelpers& held) { held = std::move(helpers); });
  return any;
}

std::uint32_t EngineState::bump_force_start_count() {
  return force_start_count->with([](std::uint32_t& count) { return ++count; });
}

void EngineState::reset_force_start_count() {
  force_start_count->with([](std::uint32_t& count) { count = 0; });
}

// ---- stream event log ----

void EngineState::number_stream_event() { stream_events->next_seq(); }

// ---- context, declarations, hooks ----

void EngineState::set_context(Json value) {
  // Once set, the context is always an object.
  if (!value.is_object()) {
    Json patch = Json::object();
    patch["dynamic_context"] = std::move(value);
    value = std::move(patch);
  }
  context->with([&](std::optional<Json>& current) {
    if (current) {
      assign_members(*current, std::move(value));
    } else {
      current = std::move(value);
    }
  });
}

providers::NativeToolRegistry EngineState::native_tools() {
  // Built under the lock, so concurrent first calls build it once.
  return native_tool_cache->with([&](std::optional<providers::NativeToolRegistry>& cache) {
    if (!cache) cache = providers::NativeToolRegistry::build(ir, true);
    return *cache;
  });
}

std::unexpected<EngineError> missing_config(std::string message) {
  return std::unexpected(EngineError(EngineError::MissingConfig{std::move(message)}));
}

Result<const ir::ModelConfigIR*> default_model_config(const ir::AgentIR& ir) {
  if (ir.modelConfig.empty()) return missing_config("No model config");
  const std::optional<ir::ModelConfigIR>& config = ir.modelConfig.front().defaultConfig;
  if (!config) return missing_config("No default config");
  return &*config;
}

std::string tool_protocol_of(const ir::AgentIR& ir) {
  const Result<const ir::ModelConfigIR*> config = default_model_config(ir);
  return config && (*config)->toolProtocol ? *(*config)->toolProtocol : "block";
}

MiddlewareCallbackPtr EngineState::middleware() {
  return on_middleware_event->with([](MiddlewareCallbackPtr& held) { return held; });
}

session::EventContext EngineState::event_context(std::string agent,
                                                 std::optional<std::string> raw_block,
                                                 std::optional<std::string> system_prompt) {
  session::EventContext context_record;
  context_record.active_agent = std::move(agent);
  session->with([&](session::SessionState& state) {
    context_record.stack = state.stack;
    context_record.root_agent = state.stack.empty() ? ir.name : state.stack.front();
  });
  context_record.system_prompt = std::move(system_prompt);
  context_record.raw_block = std::move(raw_block);
  return context_record;
}

}  // namespace tolvane::engine
