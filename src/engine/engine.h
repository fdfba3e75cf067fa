#pragma once
// The agent engine: one agent definition and the state every operation of a run shares, each
// piece in a cell of its own (see cell.h). The engine is held by std::shared_ptr: the Python
// object, the tasks that run it and the helper runner share it, and it lives until the last of
// them lets go. Nothing inside refers back to the engine, so no cycle keeps it alive.
//
// Lock order: the orchestrator cell before `pending_intents`, the partial-text map and the
// on_intent_partial slot (the orchestrator's callbacks take them inside a pass); the session
// before the active-helper list. Every other operation holds one cell at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/callbacks.h"
#include "engine/cell.h"
#include "engine/run/run_gate.h"
#include "engine/stream_event_log.h"
#include "ir/agent.h"
#include "ir/error.h"
#include "json/value.h"
#include "protocol/orchestrator.h"
#include "protocol/partials.h"
#include "providers/driver.h"
#include "providers/native_registry.h"
#include "session/middleware_event.h"
#include "session/session_state.h"
#include "session/usage.h"

namespace tolvane::engine {

// One queued intent: its kind ("tool_call", "response_text", a custom intent's name, ...) and
// its payload; calls carry {"type": name, "args": arguments}.
struct PendingIntent {
  std::string kind;
  Json payload;
};

// One call executed in the current turn.
struct TurnResult {
  std::string name;  // the tool's name, "workflow:{name}" or "helper:{name}"
  Json arguments;
  Json result;
};

using ModelDriverPtr = std::shared_ptr<providers::ModelDriver>;

// What one batch of intents did: a terminal intent ran, a tool, workflow or helper call ran, a
// helper asked to end the loop.
struct IntentBatchOutcome {
  bool terminal = false;
  bool actions = false;
  bool hard_stop = false;
};

// What Python's `embed` and `embed_batch` call.
struct EmbeddingTarget {
  std::string model_name;
  ModelDriverPtr driver;
  std::optional<Json> options;  // the evaluated "config"; absent when there is none
};

// ---- intent execution records (engine/execution/) ----

// A tool or workflow call held back until the batch's last intent, then run jointly.
enum class CallKind { Tool, Workflow };
struct QueuedCall {
  CallKind kind = CallKind::Tool;
  Json payload;  // {"type": name, "args": arguments}, without "_raw"
};

// What one joined call yielded.
struct CallOutcome {
  std::string name;           // as the call gave it
  std::string recorded_name;  // the tool's name, or "workflow:{name}"
  Json arguments;
  Json result;
  std::string record_type;  // "tool_result" or "workflow_result"
};

// What one call yielded: the name and arguments as called, and its result.
struct CallRecord {
  std::string name;
  Json arguments;
  Json result;
};

// Keeps the synchronous steps of one batch's joined calls one at a time, in the order they ask
// (execution/call_lane.h).
class CallLane;

using ToolTable = std::unordered_map<std::string, ToolCallbackPtr>;
using DriverTable = std::unordered_map<std::string, ModelDriverPtr>;
using PendingIntents = std::vector<PendingIntent>;

// The failures of an agent without a usable default model configuration.
inline constexpr std::string_view kNoModelConfig = "No model config";
inline constexpr std::string_view kNoDefaultConfig = "No default config";

// The state of one run's turn loop (engine/run/run_loop.h).
struct RunLoop;

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

class Engine {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Builds the engine from an agent definition: the orchestrator with the IR's block kinds and
  // signatures registered and the two callbacks installed, every other cell at its initial
  // value. Cannot fail.
  static std::shared_ptr<Engine> create(ir::AgentIR ir);

  Engine(Passkey, ir::AgentIR ir, protocol::Orchestrator orchestrator,
         SharedCell<PendingIntents> pending, SharedCell<protocol::PartialsTracker> partials,
         SharedCell<IntentPartialHandlerPtr> partial_slot);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ir::AgentIR& ir() const { return ir_; }
  const std::string& agent_name() const { return ir_.name; }

  // ---- configuration and listeners ----

  // Merges the value into the context: an object's keys are set one by one (an existing key
  // keeps its place), any other value goes under "dynamic_context".
  void set_context(Json value);
  // Removes every turn and stack entry; prompt, initial input and binding cursor stay.
  void clear_session();
  // Replace an entry of the same name.
  void register_tool(std::string name, ToolCallbackPtr callback);
  void register_driver(std::string provider_id, ModelDriverPtr driver);
  void set_intent_listener(IntentHandlerPtr listener);
  void set_intent_partial_listener(IntentPartialHandlerPtr listener);
  void set_sub_engine_start_listener(SubEngineStartHandlerPtr listener);
  void set_sub_engine_complete_listener(SubEngineCompleteHandlerPtr listener);
  void set_middleware_listener(MiddlewareCallbackPtr listener);
  // on_intent, then on_intent_partial.
  void clear_intent_listeners();
  // on_sub_engine_start, then on_sub_engine_complete.
  void clear_sub_engine_listeners();
  void clear_middleware_listener();
  // The native declarations of the agent (strict), built on first use and copied afterwards.
  providers::NativeToolRegistry native_tools();

  // ---- session ----

  // The session document (two-space JSON) with a freshly generated system prompt and a binding
  // cursor derived from the injected context.
  Result<std::string> export_session();
  // Replaces the whole session from a document; a bad document leaves it as it was.
  Result<void> import_session(std::string_view text);

  // ---- system prompt ----

  // The agent's rendered prompt, followed in block mode by two line feeds and the protocol
  // instructions. Records the context keys the prompt referred to.
  Result<std::string> build_system_prompt();
  // Without a helper name, `build_system_prompt`; with one, the prompt that helper's engine
  // would build (this engine's state is left alone).
  Result<std::string> generate_prompt(std::optional<std::string_view> helper = std::nullopt);
  // The context values shown to the model: "[binding]" lines for the keys the prompt referred
  // to, "[injected_context]" lines for the others; none when nothing is shown.
  std::optional<std::string> injected_context();

  // ---- embeddings ----

  Result<EmbeddingTarget> embedding_target();

  // ---- run state, turn buffers and the stream event log ----

  // Empties the turn results and text, nulls the structured output, clears both flags, resets
  // the orchestrator and forgets the partial texts it reported.
  void reset_turn_state();
  // `reset_turn_state`, then clears the session's turns and stack.
  void reset_run_state();
  // The payload is only read: the line is written from it.
  void push_intent_event(std::string intent, const Json& payload);
  void push_stream_start_event();
  void push_stream_finish_event();
  void push_stream_error_event(std::string error);
  // The new count of consecutive forced restarts.
  std::uint32_t bump_force_start_count();
  void reset_force_start_count();

  // ---- feeding the orchestrator from Python ----

  // Appends the text to the orchestrator's buffer and runs a pass; the callbacks run inside it.
  void write_chunk(std::string_view text);
  // The final pass; always null.
  Json end_stream();
  // Whether the calling thread is inside a pass of this engine's orchestrator, as a partial
  // listener is: feeding the engine from there would wait for itself, so `write_chunk` and
  // `end_stream` do nothing when this holds and the caller reports the misuse.
  bool in_orchestrator_pass() const { return orchestrator->held_by_this_thread(); }

  // ---- middleware ----

  // The registered middleware callback, or none.
  MiddlewareCallbackPtr middleware_callback();

  // The context record of a middleware payload: the given agent, the session's stack, its root
  // (this agent when the stack is empty); provider settings unset.
  session::EventContext event_context(std::string agent, std::optional<std::string> raw_block,
                                      std::optional<std::string> system_prompt);

  // ---- one run and its turn loop (engine/run/) ----

  // A place in the line of this engine's runs, taken at once: runs start in the order their
  // places were taken.
  RunGate::Place queue_run();
  // Runs one user input to its end: middleware events, the turn loop, intent execution and the
  // session updates. An initial stack replaces the session's stack; its entries after the first
  // become the active helpers.
  //
  // Runs of one engine never overlap. The run first waits, parked without holding a thread,
  // until `place` has its turn: every run whose place was taken earlier has ended and its place
  // has been dropped. A run cancelled while it waits leaves the line and changes nothing. The
  // place stays taken after the run, so its caller reads what the run left (the session) before
  // the next run starts; dropping the place lets the next one in.
  //
  // A run awaited from inside a run of the same engine (a host callback of the run awaiting a
  // new one) waits for the outer run, which waits for the callback: it never starts. A callback
  // may start such a run without awaiting it; it then follows the current run.
  asio::awaitable<Result<void>> run(RunGate::Place& place, std::optional<Json> input,
                                    std::optional<std::vector<std::string>> initial_stack);
  // `run` in a place taken when this awaitable starts and dropped when it ends.
  asio::awaitable<Result<void>> run(std::optional<Json> input,
                                    std::optional<std::vector<std::string>> initial_stack);
  // The middleware "intent" event for one intent (its payload as queued, "_raw" included).
  asio::awaitable<session::IntentHookAnswer> run_intent_middleware(std::string name,
                                                                   std::string agent,
                                                                   const Json& value);
  // Hands a payload to the middleware callback, when one is set; its answer as JSON.
  asio::awaitable<std::optional<Json>> emit_middleware_event(Json payload);

  // ---- run internals (engine/run/) ----

  // The active-helper list from the session's stack: the entries after the first, or none when
  // the stack has fewer than two.
  void save_helper_stack();
  // A copy of the current turn's structured output; null when the turn has none.
  Json structured_output();

  // ---- intent execution (engine/execution/) ----

  // Takes every queued intent and runs them: hooks, tool and workflow calls joined, helper calls
  // as nested engines.
  asio::awaitable<Result<IntentBatchOutcome>> process_intents();
  // The on_intent handler's answer for an intent; no answer at once without a handler.
  asio::awaitable<session::IntentHookAnswer> call_intent_handler(std::string kind, Json payload);
  // Whether an on_intent handler is registered.
  bool has_intent_handler();

  // ---- orchestrator callbacks (installed by `create`; public for tests) ----

  // Queues a final event unless an equal one (same kind, json::equal payload) is queued.
  static void push_pending_intent(Cell<PendingIntents>& pending, std::string kind, Json value);
  // Gives an in-progress response text its "delta" and passes the event to the listener.
  static void response_text_delta(const std::string& agent,
                                  Cell<protocol::PartialsTracker>& partials,
                                  Cell<IntentPartialHandlerPtr>& slot,
                                  const std::string& kind, const Json& value);

 private:
  // ---- intent execution internals (engine/execution/) ----
  //
  // Every operation below runs on the task that awaits `process_intents` and keeps to its strand:
  // the host's awaited hooks find their event loop by it. Blocking work (tool functions, workflow
  // evaluation) goes to the blocking pool through the batch's `CallLane`.

  // Tells the middleware ("intent" event) and then, unless the middleware skipped, the on_intent
  // handler about a record; both answers are dropped.
  asio::awaitable<void> apply_intent_hooks(std::string name, Json value);
  // One joined call of a batch.
  asio::awaitable<Result<CallOutcome>> execute_call(QueuedCall call, std::shared_ptr<CallLane> lane);
  // A tool call: never fails; a failure becomes the result {"error": ...}. (name, args, result)
  asio::awaitable<CallRecord> execute_tool(Json payload, std::shared_ptr<CallLane> lane);
  // A workflow call: its statements evaluated in order, helper markers run as helper calls.
  asio::awaitable<Result<CallRecord>> execute_workflow(Json payload,
                                                            std::shared_ptr<CallLane> lane);
  // Announces a failed tool call: the "tool_error" intent hooks, then the middleware error event.
  asio::awaitable<void> report_tool_failure(std::string tool, std::string message);
  // A helper agent as a nested engine, from the payload {"type": helper, "args": arguments}.
  asio::awaitable<Result<CallRecord>> run_helper_call(
      Json payload, SharedCell<SubEngineStartHandlerPtr> start_slot,
      SharedCell<SubEngineCompleteHandlerPtr> complete_slot);
  // `run_helper_call` holding its own references to the two sub-engine listener slots.
  asio::awaitable<Result<CallRecord>> boxed_helper_call(Json payload);

 private:
  const ir::AgentIR ir_;

 public:
  // The cells, in the order of their creation. Reach a value only through `with`.
  const SharedCell<session::SessionState> session;
  const SharedCell<ToolTable> tools;
  const SharedCell<protocol::Orchestrator> orchestrator;
  const SharedCell<DriverTable> drivers;
  const SharedCell<std::optional<Json>> context;
  const SharedCell<PendingIntents> pending_intents;
  const std::shared_ptr<StreamEventLog> stream_events;
  const SharedCell<std::vector<TurnResult>> turn_results;
  const SharedCell<std::string> turn_text;
  const SharedCell<Json> structured_output_cell;  // null when the turn has none
  const SharedCell<IntentHandlerPtr> on_intent;
  const SharedCell<IntentPartialHandlerPtr> on_intent_partial;
  const SharedCell<SubEngineStartHandlerPtr> on_sub_engine_start;
  const SharedCell<SubEngineCompleteHandlerPtr> on_sub_engine_complete;
  const SharedCell<MiddlewareCallbackPtr> on_middleware_event;
  const SharedCell<std::optional<std::vector<std::string>>> active_helpers;
  const SharedCell<bool> terminal_intent_seen;
  const SharedCell<bool> response_intent_seen;
  const SharedCell<std::optional<Json>> run_input;
  const SharedCell<std::set<std::string>> prompt_context_keys;
  const SharedCell<session::RunMetadata> run_metadata;
  const SharedCell<std::optional<providers::NativeToolRegistry>> native_tool_cache;
  const SharedCell<std::uint32_t> force_start_count;

 private:
  // The turn loop of one run; `loop` holds what the run resolved and what the passes change.
  asio::awaitable<Result<void>> run_loop(RunLoop& loop);

  // Also held by the partial callback; cleared with every orchestrator reset so that a later
  // turn's first report of a segment is delivered whole.
  const SharedCell<protocol::PartialsTracker> partials_;
  // The line of this engine's runs.
  const std::shared_ptr<RunGate> run_gate_;
};

// The value without its "_raw" member (the last member takes its place); other values unchanged.
Json strip_raw_key(Json value);

// The result blocks of a turn's executed calls, the input of the next turn in block mode.
std::string render_results(const std::vector<TurnResult>& results);

// The model response recorded for a turn that ended with an empty response.
std::string no_response_placeholder(const std::optional<session::FinishReason>& finish);

// Whether a model call produced nothing worth keeping and should be retried.
// The structured output is only ever set together with `terminal_intent_seen`; a caller that
// has it may pass it as well (null when the turn has none).
bool is_empty_completion(std::string_view text, bool actions, bool terminal_intent_seen,
                         bool response_intent_seen,
                         const std::optional<session::FinishReason>& finish,
                         const Json& structured_output = Json());
// The same for an answer known only by whether it is blank (white space or nothing).
bool completion_is_empty(bool blank_text, bool actions, bool terminal_intent_seen,
                         bool response_intent_seen,
                         const std::optional<session::FinishReason>& finish,
                         const Json& structured_output = Json());

// The default configuration's tool protocol as written, or "block" without one. Only the exact
// text "native" means native tool calling.
std::string tool_protocol_of(const ir::AgentIR& ir);

// The text a turn stores as the model's response: in native mode the text itself, otherwise
// `extract_response_text` of it. Takes the text over, so that a long answer is not copied.
std::string response_text_for_mode(const ir::AgentIR& ir, std::string text);

// The raw texts of the text's protocol blocks joined by line feeds, prose left out; a text
// without blocks, trimmed.
std::string extract_response_text(std::string_view text);

}  // namespace tolvane::engine
