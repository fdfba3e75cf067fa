// The engine's state: its creation with the orchestrator's callbacks, the session rules, the
// stream event log, the context and the hooks' small readers.
#include "engine/state.h"

#include <utility>

#include <asio/post.hpp>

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
  SharedCell<PartialAudience> audience("partial_audience");
  SharedCell<PendingIntents> pending("pending_intents");
  // The callbacks hold the queue and the audience, never the state: the orchestrator's events
  // reach nothing else.
  orchestrator.set_final_callback([pending](std::string kind, Json value) {
    push_pending_intent(*pending, std::move(kind), std::move(value));
  });
  orchestrator.set_partial_callback(
      [agent = ir.name, audience](const std::string& kind, const Json& value,
                                  const protocol::TextDelta* delta) {
        deliver_partial_event(agent, *audience, kind, value, delta);
      });
  // Without a listener the orchestrator does not write out streamed response text only to have
  // it dropped here.
  orchestrator.set_partial_listening([audience] {
    bool listening = false;
    audience->try_with([&](PartialAudience& held) {
      listening = held.listener != nullptr && !(held.stop && held.stop->stopped());
    });
    return listening;
  });
  return std::make_shared<EngineState>(Passkey{}, std::move(ir), std::move(orchestrator),
                                       std::move(pending), std::move(audience));
}

EngineState::EngineState(Passkey, ir::AgentIR agent, protocol::Orchestrator parser,
                         SharedCell<PendingIntents> pending, SharedCell<PartialAudience> audience)
    : ir(std::move(agent)),
      orchestrator("orchestrator", std::move(parser)),
      pending_intents(std::move(pending)),
      partial_audience(std::move(audience)) {}

// ---- partial listeners ----

namespace {

bool same_listener(const IntentPartialHandlerPtr& a, const IntentPartialHandlerPtr& b) {
  if (!a || !b) return a == b;
  return a->identity() == b->identity();
}

// On the reading run's strand: the listener set meanwhile hears the answer so far now, not only
// once more of it comes (the model may be slow to go on). Nothing once that read is over or its
// run was stopped: a listener never hears a cancelled answer.
void catch_up_reader(EngineState& state, std::uint64_t id) {
  StopPtr stop;
  const bool reading = state.answer_reader->with([&](std::optional<AnswerReader>& reader) {
    if (!reader || reader->id != id) return false;
    stop = reader->stop;
    return true;
  });
  if (!reading || (stop && stop->stopped())) return;
  state.orchestrator->with([&](protocol::Orchestrator& parser) {
    // A pass without new text: the new listener hears what the run read so far. A listener the
    // run's own pass has caught up meanwhile hears nothing again.
    if (state.adopt_partial_listener(parser, true, stop)) parser.push_chunk("");
  });
}

}  // namespace

void EngineState::set_partial_listener(IntentPartialHandlerPtr listener) {
  IntentPartialHandlerPtr replaced;
  const bool listening = listener != nullptr;
  const bool changed = on_intent_partial->with([&](IntentPartialHandlerPtr& held) {
    if (same_listener(held, listener)) return false;
    replaced = std::exchange(held, std::move(listener));
    return true;
  });
  replaced.reset();  // after the lock: its holder's clean-up may take the host's lock
  if (!changed || !listening) return;
  std::optional<AnswerReader> reading =
      answer_reader->with([](std::optional<AnswerReader>& reader) { return reader; });
  if (!reading || (reading->stop && reading->stop->stopped())) return;
  // A read waiting lazily (nobody listened) now takes the pieces as they come, and the run
  // tells the answer so far on its own strand, at once if it waits for bytes.
  if (reading->hurry) reading->hurry();
  std::weak_ptr<EngineState> weak = weak_from_this();
  asio::post(reading->strand, [weak, id = reading->id] {
    if (std::shared_ptr<EngineState> state = weak.lock()) catch_up_reader(*state, id);
  });
}

bool EngineState::adopt_partial_listener(protocol::Orchestrator& parser, bool catch_up,
                                         StopPtr stop) {
  IntentPartialHandlerPtr wanted =
      on_intent_partial->with([](IntentPartialHandlerPtr& held) { return held; });
  IntentPartialHandlerPtr replaced;
  bool caught = false;
  partial_audience->with([&](PartialAudience& audience) {
    audience.stop = std::move(stop);
    if (same_listener(audience.listener, wanted)) return;
    caught = catch_up && wanted != nullptr;
    replaced = std::exchange(audience.listener, std::move(wanted));
  });
  if (caught) parser.forget_delivered();
  // `replaced` goes here, under the orchestrator's lock, as a listener replaced during a pass
  // always did: its holder defers what must not happen under an engine lock.
  return caught;
}

std::uint64_t EngineState::start_reading(std::function<void()> hurry,
                                         asio::any_io_executor strand, StopPtr stop) {
  return answer_reader->with([&](std::optional<AnswerReader>& reader) {
    const std::uint64_t id = reader_count_.fetch_add(1) + 1;
    reader = AnswerReader{id, std::move(hurry), std::move(strand), std::move(stop)};
    return id;
  });
}

void EngineState::stop_reading(std::uint64_t id) noexcept {
  std::optional<AnswerReader> gone;
  answer_reader->try_with([&](std::optional<AnswerReader>& reader) {
    if (reader && reader->id == id) gone = std::exchange(reader, std::nullopt);
  });
}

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
