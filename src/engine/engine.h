#pragma once
// The agent engine as its host sees it: one agent definition and its state (state.h), with the
// operations the Python layer calls. The engine is held by std::shared_ptr: the Python object and
// the tasks that run it share it, and it lives until the last of them lets go. Nothing inside
// refers back to the engine, so no cycle keeps it alive.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/execution/intent_batch.h"
#include "engine/host.h"
#include "engine/run/run_gate.h"
#include "engine/state.h"
#include "ir/agent.h"
#include "ir/error.h"
#include "json/value.h"

namespace tolvane::engine {

// What Python's `embed` and `embed_batch` call.
struct EmbeddingTarget {
  std::string model_name;
  ModelDriverPtr driver;
  std::optional<Json> options;  // the evaluated "config"; absent when there is none
};

// The host's change of the session. A run owns the session from the moment it is called (also
// while it waits for its turn) until it has ended: the host's changes are refused meanwhile and
// change nothing. The run's own middleware answers still replace it.
enum class SessionChange { Done, RefusedDuringRun };

class Engine {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Builds the engine from an agent definition. Cannot fail. With `lent`, its intent listeners
  // are another engine's (a helper's engine reads its parent's: see EngineState::create).
  static std::shared_ptr<Engine> create(ir::AgentIR ir,
                                        std::optional<LentListeners> lent = std::nullopt);

  Engine(Passkey, std::shared_ptr<EngineState> state);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The state the engine's workers share: a helper's engine is filled through it, and tests
  // look inside. The host has no use for it.
  EngineState& state() const { return *state_; }

  // ---- configuration and listeners ----

  void set_context(Json value) { state_->set_context(std::move(value)); }
  // Removes every turn and stack entry; prompt, initial input and binding cursor stay.
  SessionChange clear_session();
  // Replace an entry of the same name.
  void register_tool(std::string name, ToolCallbackPtr callback);
  void register_driver(std::string provider_id, ModelDriverPtr driver);
  void set_intent_listener(IntentHandlerPtr listener);
  // Set while a run reads its answer (up to its last pass), the listener hears the answer so far
  // from that run, on its strand, before anything more (at once when the run waits for the
  // rest), then the rest as it comes. Set otherwise, it hears what is fed from then on. The
  // listener already set (IntentPartialHandler::same_listener_as), set again, changes nothing;
  // the one replaced is let go at once. Never runs a pass on the calling thread nor waits for
  // one.
  void set_intent_partial_listener(IntentPartialHandlerPtr listener);
  void set_sub_engine_start_listener(SubEngineStartHandlerPtr listener);
  void set_sub_engine_complete_listener(SubEngineCompleteHandlerPtr listener);
  void set_middleware_listener(MiddlewareCallbackPtr listener);
  // on_intent, then on_intent_partial.
  void clear_intent_listeners();
  // on_sub_engine_start, then on_sub_engine_complete.
  void clear_sub_engine_listeners();
  void clear_middleware_listener();

  // ---- session, prompt, metadata, embeddings ----

  Result<std::string> export_session() { return state_->export_session(); }
  // Replaces the session from a document; a bad document leaves it as it was.
  Result<SessionChange> import_session(std::string_view text);
  Result<std::string> generate_prompt(std::optional<std::string_view> helper = std::nullopt) {
    return state_->generate_prompt(helper);
  }
  // The run metadata as compact JSON text.
  std::string metadata_json();
  Result<EmbeddingTarget> embedding_target();

  // ---- feeding the orchestrator from Python ----

  // Appends the text to the orchestrator's buffer and runs a pass; the callbacks run inside it.
  void write_chunk(std::string_view text);
  // The final pass; always null.
  Json end_stream();
  // Whether the calling thread is inside a pass of this engine's orchestrator, as a partial
  // listener is: feeding the engine from there would wait for itself, so `write_chunk` and
  // `end_stream` do nothing when this holds and the caller reports the misuse.
  bool in_orchestrator_pass() const { return state_->orchestrator->held_by_this_thread(); }

  // ---- runs ----

  // A place in the line of this engine's runs, taken at once: runs start in the order their
  // places were taken.
  RunGate::Place queue_run() { return state_->run_gate->take_place(); }
  // Runs one user input to its end: middleware events, the turn loop, intent execution and the
  // session updates. An initial stack replaces the session's stack; its entries after the first
  // become the active helpers.
  //
  // Runs of one engine never overlap. The run first waits, parked without holding a thread,
  // until `place` has its turn: every run whose place was taken earlier has ended and its place
  // has been dropped. A run cancelled while it waits leaves the line and changes nothing; a run
  // cancelled while a tool of it runs ends at once (the tool call runs on to its end on its
  // thread and its result is dropped), so the next run never waits for a host call. The
  // place stays taken after the run, so its caller reads what the run left (the session) before
  // the next run starts; dropping the place lets the next one in.
  //
  // A run awaited from inside a run of the same engine (a host callback of the run awaiting a
  // new one) waits for the outer run, which waits for the callback: it never starts. A callback
  // may start such a run without awaiting it; it then follows the current run.
  //
  // `ties.stop`, when given, is the run's stop state, which its canceller sets from any thread:
  // from then on the run calls no host code, starts no blocking job, runs no pass, sends no
  // request and changes nothing in the session, and ends at the first of these it comes to (see
  // runtime::StopState and run/run_scope.h). What its passes queued goes with it. `ties.lane`,
  // when given, is the lane of the run this one is part of, which its host calls then take.
  asio::awaitable<Result<void>> run(RunGate::Place& place, std::optional<Json> input,
                                    std::optional<std::vector<std::string>> initial_stack,
                                    RunTies ties = {});
  // `run` in a place taken when this awaitable starts and dropped when it ends.
  asio::awaitable<Result<void>> run(std::optional<Json> input,
                                    std::optional<std::vector<std::string>> initial_stack,
                                    RunTies ties = {});
  // Takes every intent the host's own passes (`write_chunk`, `end_stream`) queued and runs them:
  // hooks, tool and workflow calls joined, helper calls as nested engines. A run's intents are
  // the run's alone and never reach this batch.
  asio::awaitable<Result<IntentBatchOutcome>> process_intents();

 private:
  const std::shared_ptr<EngineState> state_;
};

}  // namespace tolvane::engine
