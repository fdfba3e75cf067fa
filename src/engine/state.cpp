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

std::shared_ptr<EngineState> EngineState::create(ir::AgentIR ir,
                                                 std::optional<LentListeners> lent) {
  protocol::Orchestrator orchestrator = configure_orchestrator(ir);
  auto passes = std::make_shared<PassSlot>();
  // The callbacks hold the slot, never the state: the orchestrator's events reach only whom the
  // pass in progress delivers to. They run inside a pass, under the orchestrator's lock.
  orchestrator.set_final_callback([passes](std::string kind, Json value) {
    if (passes->target) push_pending_intent(*passes->target->queue, std::move(kind), std::move(value));
  });
  orchestrator.set_partial_callback(
      [agent = ir.name, passes](const std::string& kind, const Json& value,
                                const protocol::TextDelta* delta) {
        deliver_partial_event(agent, passes->target, kind, value, delta);
      });
  // Without a listener the orchestrator does not write out streamed response text only to have
  // it dropped here.
  orchestrator.set_partial_listening([passes] { return partial_listening(passes->target); });
  return std::make_shared<EngineState>(Passkey{}, std::move(ir), std::move(orchestrator),
                                       std::move(passes), std::move(lent));
}

namespace {

template <class T>
SharedCell<T> own_or_lent(std::string_view name, std::shared_ptr<Cell<T>> lent) {
  return lent ? SharedCell<T>(std::move(lent)) : SharedCell<T>(name);
}

}  // namespace

EngineState::EngineState(Passkey, ir::AgentIR agent, protocol::Orchestrator parser,
                         std::shared_ptr<PassSlot> passes, std::optional<LentListeners> lent)
    : ir(std::move(agent)),
      orchestrator("orchestrator", std::move(parser)),
      on_intent(own_or_lent<IntentHandlerPtr>("on_intent", lent ? lent->on_intent : nullptr)),
      on_intent_partial(own_or_lent<IntentPartialHandlerPtr>(
          "on_intent_partial", lent ? lent->on_intent_partial : nullptr)),
      answer_readers(
          own_or_lent<AnswerReaders>("answer_readers", lent ? lent->answer_readers : nullptr)),
      passes_(std::move(passes)) {}

LentListeners EngineState::lend_listeners() const {
  return LentListeners{on_intent, on_intent_partial, answer_readers};
}

// ---- passes and partial listeners ----

namespace {

// Numbers every read of every engine: a reader is known by its number in the shared list.
std::atomic<std::uint64_t> reads_started{0};

// On the reading run's strand: the listener set meanwhile hears the answer so far now, not only
// once more of it comes (the model may be slow to go on). Nothing once that read is over or its
// run was stopped: a listener never hears a cancelled answer. The reader's feeder lives while
// its read does, and the read ends on this strand.
void catch_up_reader(EngineState& state, std::uint64_t id) {
  const Feeder* feeder = nullptr;
  state.answer_readers->with([&](AnswerReaders& readers) {
    for (const AnswerReader& reader : readers) {
      if (reader.id == id && reader.reading == &state) feeder = reader.feeder;
    }
  });
  if (feeder == nullptr) return;
  // A pass without new text: the new listener hears what the run read so far. A listener the
  // run's own pass has caught up meanwhile hears nothing again.
  state.feed(*feeder, true, [](protocol::Orchestrator& parser, bool caught_up) {
    if (caught_up) parser.push_chunk("");
  });
}

}  // namespace

void EngineState::set_partial_listener(IntentPartialHandlerPtr listener) {
  IntentPartialHandlerPtr replaced;
  for (;;) {
    IntentPartialHandlerPtr held =
        on_intent_partial->with([](IntentPartialHandlerPtr& slot) { return slot; });
    // Compared outside every lock: the host may run code of its own to tell.
    if (held == listener || (held && listener && held->same_listener_as(*listener))) return;
    const bool swapped = on_intent_partial->with([&](IntentPartialHandlerPtr& slot) {
      if (slot != held) return false;  // set by someone else meanwhile: compare again
      replaced = std::exchange(slot, listener);
      return true;
    });
    if (swapped) break;
  }
  replaced.reset();  // after the lock: its holder's clean-up may take the host's lock
  if (!listener) return;
  // Every run reading an answer that this slot's listener hears (this engine's, a helper's it
  // lends its listeners to) catches the new one up on its own strand.
  AnswerReaders reading = answer_readers->with([](AnswerReaders& readers) { return readers; });
  for (AnswerReader& reader : reading) {
    if (reader.stop && reader.stop->stopped()) continue;
    // A read waiting lazily (nobody listened) now takes the pieces as they come, and the run
    // tells the answer so far on its own strand, at once if it waits for bytes.
    if (reader.hurry) reader.hurry();
    asio::post(reader.strand, [weak = std::move(reader.state), id = reader.id] {
      if (std::shared_ptr<EngineState> state = weak.lock()) catch_up_reader(*state, id);
    });
  }
}

bool EngineState::adopt_listener(protocol::Orchestrator& parser, bool catch_up,
                                 PassTarget& target) {
  IntentPartialHandlerPtr wanted =
      on_intent_partial->with([](IntentPartialHandlerPtr& held) { return held; });
  const bool heard = passes_->heard.lock() == wanted;
  passes_->heard = wanted;
  const bool caught_up = catch_up && wanted != nullptr && !heard;
  if (caught_up) parser.forget_delivered();
  target.listener = std::move(wanted);
  return caught_up;
}

std::uint64_t EngineState::start_reading(std::function<void()> hurry,
                                         asio::any_io_executor strand, const Feeder& feeder) {
  const std::uint64_t id = reads_started.fetch_add(1) + 1;
  AnswerReader reader{id, this, weak_from_this(), std::move(hurry), std::move(strand), feeder.stop,
                      &feeder};
  answer_readers->with([&](AnswerReaders& readers) { readers.push_back(std::move(reader)); });
  return id;
}

void EngineState::stop_reading(std::uint64_t id) noexcept {
  std::optional<AnswerReader> gone;
  answer_readers->try_with([&](AnswerReaders& readers) {
    for (auto it = readers.begin(); it != readers.end(); ++it) {
      if (it->id != id) continue;
      gone = std::move(*it);
      readers.erase(it);
      return;
    }
  });
}

bool EngineState::reading_answer() {
  return answer_readers->with([this](AnswerReaders& readers) {
    for (const AnswerReader& reader : readers) {
      if (reader.reading == this) return true;
    }
    return false;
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

bool EngineState::helpers_from_stack(const session::SessionState& state) {
  ActiveHelpers helpers;
  if (state.stack.size() >= 2) helpers.emplace(state.stack.begin() + 1, state.stack.end());
  const bool any = helpers.has_value();
  active_helpers->with([&](ActiveHelpers& held) { held = std::move(helpers); });
  return any;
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
