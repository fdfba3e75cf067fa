#pragma once
// The state of one engine: its agent definition and every piece a run shares, each in a cell of
// its own (see cell.h), with the session rules that change more than one of them. The workers of
// a run (the turn loop, the intent batch) hold the state by reference; the engine, the tasks that
// run it and the orchestrator's callbacks keep it alive. What a run owns while it goes (the
// intents its passes queue, its input, its stop state) is not here but in the run's own scope
// (run/run_scope.h), which goes with the run.
//
// Lock order: the orchestrator cell before `pending_intents` and the on_intent_partial slot (the
// orchestrator's passes and whoever feeds it take them inside a pass); the session before the
// active-helper list. Every other operation holds one cell at a time.
//
// Passes. Every pass of the orchestrator goes through `feed`, which says for the length of one
// pass whom its events go to: final events to the feeder's queue (a run's own, or the engine's
// `pending_intents` for the host's `write_chunk`/`end_stream`), partial events to the listener
// in the on_intent_partial slot as the pass begins, unless the feeding run was stopped. The
// listener is held only while the pass runs, and let go after the orchestrator's lock: one
// cleared or replaced is let go at once, or as the pass that is calling it ends.
//
// Partial listeners. The host sets the on_intent_partial slot from any thread, taking that slot
// alone: it never runs a pass nor waits for the orchestrator, which a listener holds while it is
// called. A listener that comes while a run reads an answer is caught up by that run: its next
// pass, the answer's last one included, tells the whole answer so far as one delta, and when the
// run waits for bytes, the host posts the catch-up to the run's strand. A helper's engine that
// hands off to the user has no intent listeners of its own: it reads its parent's slots, and its
// reads are among the parent's readers, so a listener set or cleared on the parent reaches the
// helper's answer at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "engine/cell.h"
#include "engine/host.h"
#include "engine/pending_intents.h"
#include "engine/run/run_gate.h"
#include "engine/stream_event_log.h"
#include "ir/agent.h"
#include "ir/error.h"
#include "json/value.h"
#include "protocol/orchestrator.h"
#include "providers/driver.h"
#include "providers/native_registry.h"
#include "runtime/stop.h"
#include "session/call_kind.h"
#include "session/middleware_event.h"
#include "session/session_state.h"
#include "session/usage.h"

namespace tolvane::engine {

class EngineState;

// One call executed in the current turn: what it ran, the name and arguments as called, its
// result, and for a native call the provider's identity of it.
struct CallRecord {
  CallKind kind = CallKind::Tool;
  std::string name;
  Json arguments;
  Json result;
  std::optional<NativeCallId> native{};
};

// What one model call's turn has gathered so far; emptied at the start of every pass.
struct TurnState {
  std::vector<CallRecord> results;
  // The text streamed by the model: in block mode only once it could not stay the
  // orchestrator's answer alone (see the turn loop's `Call::text_in_answer`).
  std::string text;
  Json structured_output;      // null when the turn has none
  bool terminal_intent_seen = false;
  bool response_intent_seen = false;

  void reset() { *this = TurnState(); }
};

// The turn a run adds for its input; a forced restart from "run_start" adds it again.
struct InputTurn {
  std::string text;
  std::optional<std::vector<Json>> parts;
};

using ModelDriverPtr = std::shared_ptr<providers::ModelDriver>;
using ToolTable = std::unordered_map<std::string, ToolCallbackPtr>;
using DriverTable = std::unordered_map<std::string, ModelDriverPtr>;
using ActiveHelpers = std::optional<std::vector<std::string>>;
using StopPtr = std::shared_ptr<runtime::StopState>;

// Who feeds the orchestrator: the queue the final events of its passes go to, and the stop
// state of the run feeding it (none for the host). A stopped run's passes do not run.
struct Feeder {
  Cell<PendingIntents>& queue;
  StopPtr stop;

  bool stopped() const { return stop && stop->stopped(); }
};

// Whom the pass in progress delivers to: the feeder's queue, the listener adopted for the pass
// (held only while it runs) and the feeder's stop state.
struct PassTarget {
  Cell<PendingIntents>* queue = nullptr;
  IntentPartialHandlerPtr listener;
  runtime::StopState* stop = nullptr;
};

// What the orchestrator's callbacks deliver to, touched only under the orchestrator's lock: the
// pass in progress, if any, and the listener the orchestrator's memory of what it delivered
// belongs to (a listener it does not belong to is caught up, or hears from now on).
struct PassSlot {
  const PassTarget* target = nullptr;
  std::weak_ptr<IntentPartialHandler> heard;
};

// A run reading a model's answer: its engine's state (whose orchestrator the answer is fed to),
// what wakes its read if it waits lazily (nobody listened to partial events until now), the
// strand it runs on, its stop state, its feeder (valid while the read goes on, used only on that
// strand), and a number telling this read from every other.
struct AnswerReader {
  std::uint64_t id = 0;
  const EngineState* reading = nullptr;
  std::weak_ptr<EngineState> state;
  std::function<void()> hurry;
  asio::any_io_executor strand;
  StopPtr stop;
  const Feeder* feeder = nullptr;
};

// The runs reading an answer that the listeners of one slot hear: an engine's own run and the
// runs of the helpers it lends its listeners to.
using AnswerReaders = std::vector<AnswerReader>;

// A cell held by reference count: the orchestrator's callbacks keep two of them apart from the
// state.
template <class T>
class SharedCell : public std::shared_ptr<Cell<T>> {
 public:
  explicit SharedCell(std::string_view name, T value = T{})
      : std::shared_ptr<Cell<T>>(std::make_shared<Cell<T>>(name, std::move(value))) {}
  // The cell another state holds: both read and write the one value.
  explicit SharedCell(std::shared_ptr<Cell<T>> shared) : std::shared_ptr<Cell<T>>(std::move(shared)) {}
};

// The slots a helper's engine reads from its parent's engine instead of holding its own: the
// on_intent and on_intent_partial listeners, and the readers a new partial listener catches up.
struct LentListeners {
  std::shared_ptr<Cell<IntentHandlerPtr>> on_intent;
  std::shared_ptr<Cell<IntentPartialHandlerPtr>> on_intent_partial;
  std::shared_ptr<Cell<AnswerReaders>> answer_readers;
};

// The failure of an agent whose model configuration lacks what a caller needs.
std::unexpected<EngineError> missing_config(std::string message);

// The first block's default model configuration, or the failure of an agent without one: "No
// model config", "No default config".
Result<const ir::ModelConfigIR*> default_model_config(const ir::AgentIR& ir);

class EngineState : public std::enable_shared_from_this<EngineState> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // The state of an agent: the orchestrator with the IR's block kinds and signatures registered
  // and its callbacks installed, every other cell at its initial value. With `lent`, the intent
  // listeners are those of the engine that lends them: set or cleared there, they are set or
  // cleared here at once. Cannot fail.
  static std::shared_ptr<EngineState> create(ir::AgentIR ir,
                                             std::optional<LentListeners> lent = std::nullopt);

  EngineState(Passkey, ir::AgentIR ir, protocol::Orchestrator orchestrator,
              std::shared_ptr<PassSlot> passes, std::optional<LentListeners> lent);
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  const std::string& agent_name() const { return ir.name; }

  // ---- session rules ----

  // Empties the turn, resets the orchestrator and forgets the partial texts it reported.
  void reset_turn();
  // The active-helper list from the session's stack, which the caller holds locked: the entries
  // after the first, or none when the stack has fewer than two. Whether there are any.
  bool helpers_from_stack(const session::SessionState& state);

  // ---- passes and partial listeners (see the top of this file) ----

  // Runs `step(parser, caught_up)` as the orchestrator's pass for `feeder`, under the
  // orchestrator's lock; nothing, and false, when the feeding run is stopped. The listener set
  // now hears the pass. With `catch_up`, one that has not heard this answer yet hears the answer
  // so far at the pass (what was delivered is forgotten): `caught_up` says whether that is so,
  // and a step that appends nothing then runs a pass of its own to tell it.
  template <class Step>
  bool feed(const Feeder& feeder, bool catch_up, Step&& step);

  // Sets the listener; the same one again (see IntentPartialHandler::same_listener_as) changes
  // nothing. A run reading an answer catches a new one up on its strand. Never waits for a pass.
  void set_partial_listener(IntentPartialHandlerPtr listener);
  // A run starts reading an answer: its reader, until `stop_reading` with the returned number.
  // `feeder` must outlive the read.
  std::uint64_t start_reading(std::function<void()> hurry, asio::any_io_executor strand,
                              const Feeder& feeder);
  // Never fails: called as a read unwinds.
  void stop_reading(std::uint64_t id) noexcept;
  // Whether a run reads an answer of this engine now.
  bool reading_answer();
  // The listeners a helper's engine reads from this one.
  LentListeners lend_listeners() const;

  // ---- the stream event log ----

  // Numbers one event of the run (its start, finish or error, an intent taken).
  void number_stream_event();

  // ---- session document and system prompt (engine_session.cpp, engine_prompt.cpp) ----

  // Merges the value into the context: an object's keys are set one by one (an existing key
  // keeps its place), any other value goes under "dynamic_context".
  void set_context(Json value);
  // The session document (two-space JSON) with a freshly generated system prompt and a binding
  // cursor derived from the injected context.
  Result<std::string> export_session();
  // Replaces the whole session from a document; a bad document leaves it as it was.
  Result<void> import_session(std::string_view text);
  // The agent's rendered prompt, followed in block mode by two line feeds and the protocol
  // instructions. Records the context keys the prompt referred to.
  Result<std::string> build_system_prompt();
  // Without a helper name, `build_system_prompt`; with one, the prompt that helper's engine
  // would build (this state is left alone).
  Result<std::string> generate_prompt(std::optional<std::string_view> helper = std::nullopt);
  // Generates the system prompt and stores it in the session.
  Result<std::string> store_system_prompt();
  // The context values shown to the model: "[binding]" lines for the keys the prompt referred
  // to, "[injected_context]" lines for the others; none when nothing is shown.
  std::optional<std::string> injected_context();
  // The native declarations of the agent (strict), built on first use and copied afterwards.
  providers::NativeToolRegistry native_tools();

  // ---- the host's hooks ----

  // The registered middleware callback, or none.
  MiddlewareCallbackPtr middleware();
  // The context record of a middleware payload: the given agent, the session's stack, its root
  // (this agent when the stack is empty); provider settings unset.
  session::EventContext event_context(std::string agent, std::optional<std::string> raw_block,
                                      std::optional<std::string> system_prompt);

  // The cells, in the order of their creation. Reach a value only through `with`.
  const ir::AgentIR ir;
  const SharedCell<session::SessionState> session{"session"};
  const SharedCell<ToolTable> tools{"tools"};
  const SharedCell<protocol::Orchestrator> orchestrator;
  const SharedCell<DriverTable> drivers{"drivers"};
  const SharedCell<std::optional<Json>> context{"context"};
  // The intents of the host's own passes (`write_chunk`, `end_stream`), for the host's batch.
  const SharedCell<PendingIntents> pending_intents{"pending_intents"};
  const std::shared_ptr<StreamEventLog> stream_events = std::make_shared<StreamEventLog>();
  const SharedCell<TurnState> turn{"turn"};
  const SharedCell<IntentHandlerPtr> on_intent;
  const SharedCell<IntentPartialHandlerPtr> on_intent_partial;
  const SharedCell<SubEngineStartHandlerPtr> on_sub_engine_start{"on_sub_engine_start"};
  const SharedCell<SubEngineCompleteHandlerPtr> on_sub_engine_complete{"on_sub_engine_complete"};
  const SharedCell<MiddlewareCallbackPtr> on_middleware_event{"on_middleware_event"};
  const SharedCell<ActiveHelpers> active_helpers{"active_helpers"};
  const SharedCell<std::set<std::string>> prompt_context_keys{"prompt_context_keys"};
  const SharedCell<session::RunMetadata> run_metadata{"run_metadata"};
  const SharedCell<std::optional<providers::NativeToolRegistry>> native_tool_cache{
      "native_tool_cache"};
  // The runs reading a model's answer that this engine's partial listener hears (its own, and
  // those of helpers it lends its listeners to). Taken alone, or under an orchestrator's lock (a
  // listener that sets a listener), never before it.
  const SharedCell<AnswerReaders> answer_readers;
  // The line of this engine's runs.
  const std::shared_ptr<RunGate> run_gate = std::make_shared<RunGate>();

 private:
  // For a feeder, under the orchestrator's lock, before a pass: the listener in the slot becomes
  // the pass's; with `catch_up`, one that has not heard this answer hears it so far. Yields
  // whether that is so.
  bool adopt_listener(protocol::Orchestrator& parser, bool catch_up, PassTarget& target);

  // Points the orchestrator's callbacks at one pass's target while it lives.
  class ActivePass {
   public:
    ActivePass(PassSlot& slot, const PassTarget& target) : slot_(slot) { slot_.target = &target; }
    ActivePass(const ActivePass&) = delete;
    ActivePass& operator=(const ActivePass&) = delete;
    ~ActivePass() { slot_.target = nullptr; }

   private:
    PassSlot& slot_;
  };

  // Shared with the orchestrator's callbacks; guarded by the orchestrator's lock.
  const std::shared_ptr<PassSlot> passes_;
};

template <class Step>
bool EngineState::feed(const Feeder& feeder, bool catch_up, Step&& step) {
  if (feeder.stopped()) return false;
  // The pass's listener lives outside the lock and goes after it: cleared or replaced while the
  // pass called it, this is its last holder, and what it holds of the host goes with it now,
  // which must not happen under an engine lock (see IntentPartialHandler).
  PassTarget target{&feeder.queue, nullptr, feeder.stop.get()};
  return orchestrator->with([&](protocol::Orchestrator& parser) {
    // Looked at again under the lock: a cancel may have come while the feeder waited for it.
    if (feeder.stopped()) return false;
    const bool caught_up = adopt_listener(parser, catch_up, target);
    const ActivePass active(*passes_, target);
    step(parser, caught_up);
    return true;
  });
}

// A session document read; a bad one is the import's serialization failure.
Result<session::SessionState> read_session_document(std::string_view text);

// The default configuration's tool protocol as written, or "block" without one. Only the exact
// text "native" means native tool calling.
std::string tool_protocol_of(const ir::AgentIR& ir);

}  // namespace tolvane::engine
