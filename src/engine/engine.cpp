// The engine's operations for its host: configuration, listeners, feeding the orchestrator, and
// the entries of a run and of an intent batch.
#include "engine/engine.h"

#include <utility>

#include "engine/execution/intent_batch.h"
#include "engine/run/run.h"

namespace tolvane::engine {

std::shared_ptr<Engine> Engine::create(ir::AgentIR ir, std::optional<LentListeners> lent) {
  return std::make_shared<Engine>(Passkey{}, EngineState::create(std::move(ir), std::move(lent)));
}

Engine::Engine(Passkey, std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

// ---- configuration and listeners ----

// The host changes the session holding the first place in the line of runs: none is in flight,
// and a run called meanwhile waits until the change is done.
SessionChange Engine::clear_session() {
  std::optional<RunGate::Place> held = state_->run_gate->take_place_unless_running();
  if (!held) return SessionChange::RefusedDuringRun;
  state_->session->with([](session::SessionState& state) { state.clear(); });
  return SessionChange::Done;
}

Result<SessionChange> Engine::import_session(std::string_view text) {
  std::optional<RunGate::Place> held = state_->run_gate->take_place_unless_running();
  if (!held) return SessionChange::RefusedDuringRun;
  Result<void> imported = state_->import_session(text);
  if (!imported) return std::unexpected(std::move(imported).error());
  return SessionChange::Done;
}

namespace {

// Stores `entry` under `key`; the replaced one is released after the lock, so its holder's
// clean-up (a Python reference) never runs under an engine lock.
template <class Table, class Entry>
void replace_entry(Cell<Table>& table, std::string key, Entry entry) {
  Entry replaced;
  table.with([&](Table& held) { replaced = std::exchange(held[std::move(key)], std::move(entry)); });
}

// Stores `listener` in the slot; the previous one is released after the lock.
template <class P>
void replace_slot(Cell<P>& slot, P listener) {
  P replaced;
  slot.with([&](P& held) { replaced = std::exchange(held, std::move(listener)); });
}

}  // namespace

void Engine::register_tool(std::string name, ToolCallbackPtr callback) {
  replace_entry(*state_->tools, std::move(name), std::move(callback));
}

void Engine::register_driver(std::string provider_id, ModelDriverPtr driver) {
  replace_entry(*state_->drivers, std::move(provider_id), std::move(driver));
}

void Engine::set_intent_listener(IntentHandlerPtr listener) {
  replace_slot(*state_->on_intent, std::move(listener));
}
void Engine::set_intent_partial_listener(IntentPartialHandlerPtr listener) {
  state_->set_partial_listener(std::move(listener));
}
void Engine::set_sub_engine_start_listener(SubEngineStartHandlerPtr listener) {
  replace_slot(*state_->on_sub_engine_start, std::move(listener));
}
void Engine::set_sub_engine_complete_listener(SubEngineCompleteHandlerPtr listener) {
  replace_slot(*state_->on_sub_engine_complete, std::move(listener));
}
void Engine::set_middleware_listener(MiddlewareCallbackPtr listener) {
  replace_slot(*state_->on_middleware_event, std::move(listener));
}

void Engine::clear_intent_listeners() {
  replace_slot(*state_->on_intent, IntentHandlerPtr());
  replace_slot(*state_->on_intent_partial, IntentPartialHandlerPtr());
}

void Engine::clear_sub_engine_listeners() {
  replace_slot(*state_->on_sub_engine_start, SubEngineStartHandlerPtr());
  replace_slot(*state_->on_sub_engine_complete, SubEngineCompleteHandlerPtr());
}

void Engine::clear_middleware_listener() {
  replace_slot(*state_->on_middleware_event, MiddlewareCallbackPtr());
}

std::string Engine::metadata_json() {
  std::string text;
  state_->run_metadata->with([&text](session::RunMetadata& metadata) { metadata.write_json(text); });
  return text;
}

// ---- feeding from outside a run ----

namespace {

// The host feeds the orchestrator: the listener it set last hears the passes, and their final
// events queue for the host's own batch. Were a run reading an answer meanwhile, a new listener
// hears the answer so far, as it would from the run.
template <class Step>
void feed_from_host(EngineState& state, Step step) {
  const Feeder host{*state.pending_intents, nullptr};
  state.feed(host, state.reading_answer(), step);
}

}  // namespace

void Engine::write_chunk(std::string_view text) {
  if (in_orchestrator_pass()) return;
  feed_from_host(*state_, [&](protocol::Orchestrator& parser, bool) { parser.push_chunk(text); });
}

Json Engine::end_stream() {
  if (in_orchestrator_pass()) return nullptr;
  feed_from_host(*state_, [](protocol::Orchestrator& parser, bool caught_up) {
    if (caught_up) parser.push_chunk("");
    parser.finish();
  });
  return nullptr;
}

// ---- runs ----

asio::awaitable<Result<void>> Engine::run(std::optional<Json> input,
                                          std::optional<std::vector<std::string>> initial_stack,
                                          RunTies ties) {
  RunGate::Place place = queue_run();
  co_return co_await run(place, std::move(input), std::move(initial_stack), std::move(ties));
}

asio::awaitable<Result<void>> Engine::run(RunGate::Place& place, std::optional<Json> input,
                                          std::optional<std::vector<std::string>> initial_stack,
                                          RunTies ties) {
  // The state is held for as long as the run goes, whoever lets go of the engine.
  std::shared_ptr<EngineState> state = state_;
  co_return co_await run_agent(*state, place, std::move(input), std::move(initial_stack),
                               std::move(ties));
}

asio::awaitable<Result<IntentBatchOutcome>> Engine::process_intents() {
  std::shared_ptr<EngineState> state = state_;
  RunScope host(*state);
  IntentBatch batch(host);
  co_return co_await batch.run();
}

}  // namespace tolvane::engine

