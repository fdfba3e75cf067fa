#pragma once
// The state of one engine: its agent definition and every piece a run shares, each in a cell of
// its own (see cell.h), with the session rules that change more than one of them. The workers of
// a run (the turn loop, the intent batch) hold the state by reference; the engine, the tasks that
// run it and the orchestrator's callbacks keep it alive.
//
// Lock order: the orchestrator cell before `pending_intents`, the partial audience and the
// on_intent_partial slot (the orchestrator's callbacks and whoever feeds it take them inside or
// around a pass); the session before the active-helper list. Every other operation holds one
// cell at a time.
//
// Partial listeners. The host sets the on_intent_partial slot from any thread, taking that slot
// alone: it never runs a pass nor waits for the orchestrator, which a listener holds while it is
// called. Whoever feeds the orchestrator (the run reading an answer, on its strand; the host
// writing chunks) makes the listener in the slot the partial audience, the one its passes
// deliver to, before each pass and under the orchestrator's lock. A listener that comes while a
// run reads is caught up by that run: its next pass tells the whole answer so far as one delta,
// and when the run waits for bytes, the host posts the catch-up to the run's strand.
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

using session::CallKind;

// How the provider knows a call it asked for through native tool calling: its id, none when it
// sent none. The call's result carries it back, so that it answers this call and no other.
struct NativeCallId {
  std::optional<std::string> id;
};

// The call an intent asks for. A native call is answered in the next request whatever happens to
// it, a skipped one too: the providers refuse a call left without its result.
struct IntentCall {
  CallKind kind = CallKind::Tool;
  std::optional<NativeCallId> native;
};

// One queued intent as the orchestrator or the turn loop raised it: its kind ("tool_call",
// "response_text", a custom intent's name, ...), its payload, and the call it asks for, if any;
// calls carry {"type": name, "args": arguments}.
struct PendingIntent {
  // An intent by its name: a call intent's name gives its call.
  PendingIntent(std::string name, Json value)
      : kind(std::move(name)), payload(std::move(value)) {
    if (const std::optional<CallKind> called = session::call_kind_of_intent(kind)) {
      call = IntentCall{*called, std::nullopt};
    }
  }
  // A call the provider asked for through native tool calling.
  PendingIntent(CallKind called, Json value, NativeCallId native)
      : kind(session::call_intent_name(called)),
        payload(std::move(value)),
        call(IntentCall{called, std::move(native)}) {}

  std::string kind;
  Json payload;
  std::optional<IntentCall> call;
};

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
using PendingIntents = std::vector<PendingIntent>;
using ActiveHelpers = std::optional<std::vector<std::string>>;
using StopPtr = std::shared_ptr<runtime::StopState>;

// The listener the orchestrator's passes deliver partial events to, and the stop state of the
// run feeding it (none when the host feeds it). Changed only by a feeder, under the
// orchestrator's lock.
struct PartialAudience {
  IntentPartialHandlerPtr listener;
  StopPtr stop;
};

// The run reading a model's answer: what wakes its read if it waits lazily (nobody listened to
// partial events until now), the strand it runs on, its stop state, and a number telling this
// read from the next.
struct AnswerReader {
  std::uint64_t id = 0;
  std::function<void()> hurry;
  asio::any_io_executor strand;
  StopPtr stop;
};

// A cell held by reference count: the orchestrator's callbacks keep two of them apart from the
// state.
template <class T>
class SharedCell : public std::shared_ptr<Cell<T>> {
 public:
  explicit SharedCell(std::string_view name, T value = T{})
      : std::shared_ptr<Cell<T>>(std::make_shared<Cell<T>>(name, std::move(value))) {}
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
  // and its callbacks installed, every other cell at its initial value. Cannot fail.
  static std::shared_ptr<EngineState> create(ir::AgentIR ir);

  EngineState(Passkey, ir::AgentIR ir, protocol::Orchestrator orchestrator,
              SharedCell<PendingIntents> pending, SharedCell<PartialAudience> audience);
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  const std::string& agent_name() const { return ir.name; }

  // ---- session rules ----

  // Empties the turn, resets the orchestrator and forgets the partial texts it reported.
  void reset_turn();
  // `reset_turn`, then clears the session's turns and stack.
  void reset_run();
  // Adds the run's input as a new turn.
  void push_input_turn(const InputTurn& input);
  // The active-helper list from the session's stack, which the caller holds locked: the entries
  // after the first, or none when the stack has fewer than two. Whether there are any.
  bool helpers_from_stack(const session::SessionState& state);

  // The new count of consecutive forced restarts.
  std::uint32_t bump_force_start_count();
  void reset_force_start_count();

  // ---- partial listeners (see the top of this file) ----

  // Sets the listener; the same one again (by identity) changes nothing. A run reading an
  // answer catches a new one up on its strand. Never waits for a pass.
  void set_partial_listener(IntentPartialHandlerPtr listener);
  // For a feeder, under the orchestrator's lock, before a pass: the listener set since becomes
  // the audience, and `stop` the stop state the passes deliver under. With `catch_up`, a new
  // listener hears the answer so far at the next pass (what was delivered is forgotten): yields
  // whether that is so.
  bool adopt_partial_listener(protocol::Orchestrator& parser, bool catch_up, StopPtr stop);
  // A run starts reading an answer: its reader, until `stop_reading` with the returned number.
  std::uint64_t start_reading(std::function<void()> hurry, asio::any_io_executor strand,
                              StopPtr stop);
  // Never fails: called as a read unwinds.
  void stop_reading(std::uint64_t id) noexcept;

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
  const SharedCell<PendingIntents> pending_intents;
  const std::shared_ptr<StreamEventLog> stream_events = std::make_shared<StreamEventLog>();
  const SharedCell<TurnState> turn{"turn"};
  const SharedCell<IntentHandlerPtr> on_intent{"on_intent"};
  const SharedCell<IntentPartialHandlerPtr> on_intent_partial{"on_intent_partial"};
  const SharedCell<PartialAudience> partial_audience;
  const SharedCell<SubEngineStartHandlerPtr> on_sub_engine_start{"on_sub_engine_start"};
  const SharedCell<SubEngineCompleteHandlerPtr> on_sub_engine_complete{"on_sub_engine_complete"};
  const SharedCell<MiddlewareCallbackPtr> on_middleware_event{"on_middleware_event"};
  const SharedCell<ActiveHelpers> active_helpers{"active_helpers"};
  const SharedCell<std::optional<Json>> run_input{"run_input"};
  const SharedCell<std::set<std::string>> prompt_context_keys{"prompt_context_keys"};
  const SharedCell<session::RunMetadata> run_metadata{"run_metadata"};
  const SharedCell<std::optional<providers::NativeToolRegistry>> native_tool_cache{
      "native_tool_cache"};
  const SharedCell<std::uint32_t> force_start_count{"force_start_count"};
  // While a run reads a model's answer. Taken alone, or under the orchestrator's lock (a listener
  // that sets a listener), never before it.
  const SharedCell<std::optional<AnswerReader>> answer_reader{"answer_reader"};
  // The line of this engine's runs.
  const std::shared_ptr<RunGate> run_gate = std::make_shared<RunGate>();

 private:
  std::atomic<std::uint64_t> reader_count_{0};
};

// The default configuration's tool protocol as written, or "block" without one. Only the exact
// text "native" means native tool calling.
std::string tool_protocol_of(const ir::AgentIR& ir);

}  // namespace tolvane::engine
