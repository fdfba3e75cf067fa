#include "engine/run/run.h"

#include <utility>

#include "engine/helper_view.h"
#include "engine/run/middleware_hook.h"
#include "engine/run/run_scope.h"
#include "engine/run/run_support.h"
#include "engine/run/turn_loop.h"
#include "engine/state.h"
#include "engine/timing_log.h"
#include "eval/evaluator.h"
#include "json/access.h"
#include "json/write.h"
#include "providers/gemini_contents.h"
#include "session/input_parts.h"
#include "session/provider_messages.h"

namespace tolvane::engine {
namespace {

// The scope a model configuration is evaluated in: the engine's context (an empty object when
// none is set) as "context" and as "ctx".
eval::Scope config_scope(EngineState& state) {
  eval::Scope scope;
  const Json context_value =
      state.context->with([](std::optional<Json>& value) { return value ? *value : Json::object(); });
  scope.insert_or_assign("context", context_value);
  scope.insert_or_assign("ctx", context_value);
  return scope;
}

// The default model configuration evaluated against the context.
Result<ResolvedModelConfig> resolve_run_config(EngineState& state, const TimingLog& span) {
  eval::Scope scope = config_scope(state);
  span.mark("built initial scope");
  const eval::Evaluator evaluator(state.ir);
  Result<ResolvedModelConfig> resolved = resolve_model_config(state.ir, evaluator, scope);
  if (resolved) span.mark("evaluated model config");
  return resolved;
}

// The default model configuration that a helper's own run resolves: its engine is built from the
// helper's view of the IR and lent this engine's context.
Result<ResolvedModelConfig> resolve_helper_config(EngineState& state, std::string_view helper) {
  Result<HelperAgentView> view = helper_agent_ir(state.ir, helper);
  if (!view) return std::unexpected(std::move(view).error());
  eval::Scope scope = config_scope(state);
  const eval::Evaluator evaluator(view->ir);
  return resolve_model_config(view->ir, evaluator, scope);
}

// The system prompt and the run_start hook, whose answer may replace the session; the prompt is
// made again after a hook. Yields whether the session was replaced.
asio::awaitable<Result<bool>> start_run(RunScope& run, const TimingLog& span) {
  EngineState& state = run.state();
  Result<std::string> prompt = state.store_system_prompt();
  if (!prompt) co_return std::unexpected(std::move(prompt).error());
  span.mark("generated system prompt");

  MiddlewareCallbackPtr callback = state.middleware();
  Result<std::optional<Json>> exported = session_payload(state, callback);
  if (!exported) co_return std::unexpected(std::move(exported).error());
  std::optional<Json> answer;
  if (callback) {
    session::MiddlewareEvent event{session::RunStartPayload{
        std::move(**exported), state.event_context(state.ir.name, std::nullopt, *prompt)}};
    answer = co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }
  const Json* replaced = answer ? json::member(*answer, "session") : nullptr;
  if (replaced != nullptr) {
    Result<session::SessionState> read = read_session_document(json::compact(*replaced));
    if (!read) co_return std::unexpected(std::move(read).error());
    // The old session is dropped after the lock is released.
    [[maybe_unused]] session::SessionState dropped =
        run.change_session([&](session::SessionState& held) {
          session::SessionState old = std::exchange(held, std::move(*read));
          state.helpers_from_stack(held);
          return old;
        });
  }
  span.mark("run_start middleware complete");

  if (state.middleware()) {
    prompt = state.store_system_prompt();
    if (!prompt) co_return std::unexpected(std::move(prompt).error());
    span.mark("regenerated prompt after run_start middleware");
  }
  co_return replaced != nullptr;
}

// The turn the run's input becomes.
std::optional<InputTurn> input_turn_of(const std::optional<Json>& input) {
  if (!input) return std::nullopt;
  InputTurn turn{session::input_to_text(*input), std::nullopt};
  if (auto parts = session::input_parts_from_value(*input)) turn.parts = std::move(*parts);
  return turn;
}

// Whether the run's input would reach a helper that the run resumes.
bool helper_resumed(const std::vector<std::string>& stack) { return stack.size() >= 2; }

// What a run on the provider asks of its input. A run without input answers the last turn
// again, its last answer left out: a session with nothing left to answer (`nothing_to_answer`:
// no turns, or an answer after the last input) would make a request without a user message,
// which services refuse or answer from the system prompt alone. On Gemini an input with no text
// or parts is refused too, and an empty turn kept in the session would make every later request
// fail; other services take the empty input.
Result<void> input_refusal(std::string_view provider_id, const std::optional<InputTurn>& input_turn,
                           bool nothing_to_answer) {
  if (!input_turn) {
    if (!nothing_to_answer) return Result<void>();
    return std::unexpected(EngineError::InvalidInput{nothing_to_answer_text(provider_id)});
  }
  if (provider_id != "gemini") return Result<void>();
  session::ChatMessage message{session::ChatRole::User,
                               session::MessageContent::Text{input_turn->text}};
  if (input_turn->parts) message.content = session::MessageContent::Parts{*input_turn->parts};
  if (!providers::gemini_user_parts(message).empty()) return Result<void>();
  return std::unexpected(EngineError::InvalidInput{kGeminiNeedsInput});
}

// Whether a run without input finds nothing to answer in the session, its last answer left out.
bool finds_nothing_to_answer(EngineState& state, const ResolvedModelConfig& config) {
  return state.session->with([&](session::SessionState& held) {
    session::SessionState answered_again = held;
    answered_again.clear_last_answer();
    return has_nothing_to_answer(answered_again, config.provider_id,
                                 tool_protocol_of(state.ir) == "native");
  });
}

// Resuming a helper, the run's input is the helper's run's, and that run asks of it what its own
// provider asks. Without a sub-engine start listener this is known before anything: the helper
// starts from a fresh session, which has nothing to answer, and gets the run's input when it is
// the last on the stack, none when helpers follow it (it resumes the next). With a listener, which
// may hand the helper a session, the helper's run decides. A helper whose configuration does not
// resolve fails in its run; only a run without input is known to leave it nothing.
Result<void> check_resumed_input(EngineState& state, const ResolvedModelConfig& config,
                                 const std::optional<InputTurn>& input_turn,
                                 const std::vector<std::string>& stack) {
  const bool start_listener = state.on_sub_engine_start->with(
      [](const SubEngineStartHandlerPtr& listener) { return listener != nullptr; });
  if (start_listener) return Result<void>();
  Result<ResolvedModelConfig> helper = resolve_helper_config(state, stack[1]);
  if (!helper) {
    if (input_turn) return Result<void>();
    return std::unexpected(EngineError::InvalidInput{nothing_to_answer_text(config.provider_id)});
  }
  const std::optional<InputTurn> given = stack.size() == 2 ? input_turn : std::nullopt;
  return input_refusal(helper->provider_id, given, true);
}

// A run that has nothing to send fails before it sends or changes anything; resuming a helper,
// so does a run whose helper would refuse its input.
Result<void> check_input(EngineState& state, const ResolvedModelConfig& config,
                         const std::optional<InputTurn>& input_turn,
                         const std::vector<std::string>& stack) {
  if (helper_resumed(stack)) return check_resumed_input(state, config, input_turn, stack);
  const bool nothing = !input_turn && finds_nothing_to_answer(state, config);
  return input_refusal(config.provider_id, input_turn, nothing);
}

// The run's input: kept in the run's scope for a helper that is resumed, otherwise added as a
// new turn. A run without input answers the last turn again: its old answer goes, and the
// request ends as it did when that turn was first answered (a request that ended with the old
// answer would have the model continue it, or be refused). Yields the turn the run answers, which
// a restart from "run_start" puts back: the new turn, or the last one with its answer cleared;
// none when a helper takes the input. Starts the stream event log's run.
std::optional<InputTurn> take_input(RunScope& run, std::optional<InputTurn> input_turn,
                                    const TimingLog& span) {
  EngineState& state = run.state();
  state.number_stream_event();  // the stream's start
  span.mark("started structured stream");

  const bool helper_active =
      state.active_helpers->with([](ActiveHelpers& helpers) { return helpers.has_value(); });
  if (helper_active) {
    // The input waits in the run's scope for the helper that is resumed.
    input_turn.reset();
  } else if (input_turn) {
    run.change_session([&](session::SessionState& held) { push_input_turn(held, *input_turn); });
  } else {
    input_turn = run.change_session([](session::SessionState& held) -> std::optional<InputTurn> {
      held.clear_last_answer();
      if (held.turns.empty()) return std::nullopt;
      const session::Turn& last = held.turns.back();
      return InputTurn{last.input, last.input_parts};
    });
  }
  state.run_metadata->with([](session::RunMetadata& metadata) { metadata = session::RunMetadata{}; });
  return input_turn;
}

// The end of a run that the loop ended well: the stream's finish and the run_complete hook.
asio::awaitable<Result<void>> complete_run(EngineState& state, const TimingLog& span) {
  state.number_stream_event();  // the stream's finish
  MiddlewareCallbackPtr callback = state.middleware();
  Result<std::optional<Json>> exported = session_payload(state, callback);
  if (!exported) co_return std::unexpected(std::move(exported).error());
  if (callback) {
    session::MiddlewareEvent event{session::RunCompletePayload{
        std::move(**exported), state.event_context(state.ir.name, std::nullopt, std::nullopt)}};
    co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }
  span.mark("run_complete middleware complete");
  co_return Result<void>();
}

// The end of a failed run: the stream's error, the error placeholder and the error hook, whose
// answer may swallow the failure.
asio::awaitable<Result<void>> fail_run(RunScope& run, EngineError failure) {
  EngineState& state = run.state();
  const std::string message = failure.message();
  state.number_stream_event();  // the stream's error
  run.change_session([&](session::SessionState& held) {
    if (!held.turns.empty() && held.turns.back().model_response.empty()) {
      held.set_last_model_response(failed_turn_note("(error: ", message));
    }
  });
  std::optional<Json> answer = co_await dispatch_error_event(state, message);
  if (answer && session::ErrorHookAnswer::from_value(*answer).swallow) co_return Result<void>();
  co_return std::unexpected(std::move(failure));
}

// The stack the run starts with: the initial stack when one is given, else the session's, the
// root agent alone when that is empty.
std::vector<std::string> starting_stack(EngineState& state,
                                        std::optional<std::vector<std::string>> initial_stack) {
  if (initial_stack) return std::move(*initial_stack);
  return state.session->with([&](session::SessionState& held) {
    return held.stack.empty() ? std::vector<std::string>{state.ir.name} : held.stack;
  });
}

// Sets the stack the run starts with, and the active helpers from it.
void set_stack(RunScope& run, std::vector<std::string> stack) {
  run.change_session([&](session::SessionState& held) {
    held.stack = std::move(stack);
    run.state().helpers_from_stack(held);
  });
}

}  // namespace

asio::awaitable<Result<void>> run_agent(EngineState& state, RunGate::Place& place,
                                        std::optional<Json> input,
                                        std::optional<std::vector<std::string>> initial_stack,
                                        RunTies ties) {
  co_await place.wait_turn();
  TimingLog span = TimingLog::start(kEngineRunSpan);
  // What the run owns goes with it, however it ends: what its passes queued is never carried out
  // by the next run, and its input reaches only a helper it resumes itself.
  RunScope run(state, std::move(ties), input);
  std::vector<std::string> stack = starting_stack(state, std::move(initial_stack));
  const bool to_helper = helper_resumed(stack);

  Result<ResolvedModelConfig> resolved = resolve_run_config(state, span);
  if (!resolved) {
    set_stack(run, std::move(stack));
    co_return std::unexpected(std::move(resolved).error());
  }
  std::optional<InputTurn> input_turn = input_turn_of(input);
  Result<void> acceptable = check_input(state, *resolved, input_turn, stack);
  if (!acceptable) co_return acceptable;  // refused: nothing changed
  set_stack(run, std::move(stack));
  span.mark("initialized session stack");

  Result<bool> replaced = co_await start_run(run, span);
  if (!replaced) co_return std::unexpected(std::move(replaced).error());
  if (*replaced && !input_turn && !to_helper) {
    // The run_start hook replaced the session, maybe with one that has nothing to answer. The
    // hook ran and the session changed: a refusal now is the run's failure.
    if (finds_nothing_to_answer(state, *resolved)) {
      co_return std::unexpected(
          EngineError::RunRefused{nothing_to_answer_text(resolved->provider_id)});
    }
  }
  input_turn = take_input(run, std::move(input_turn), span);

  TurnLoop loop(run, std::move(*resolved), std::move(input), std::move(input_turn), span);
  Result<void> outcome = co_await loop.run();
  if (outcome) co_return co_await complete_run(state, span);
  co_return co_await fail_run(run, std::move(outcome).error());
}

}  // namespace tolvane::engine
