#include "engine/run/run.h"

#include <utility>

#include "engine/run/middleware_hook.h"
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

// The default model configuration evaluated against the context.
Result<ResolvedModelConfig> resolve_run_config(EngineState& state, const TimingLog& span) {
  eval::Scope scope;
  const Json context_value =
      state.context->with([](std::optional<Json>& value) { return value ? *value : Json::object(); });
  scope.insert_or_assign("context", context_value);
  scope.insert_or_assign("ctx", context_value);
  span.mark("built initial scope");
  const eval::Evaluator evaluator(state.ir);
  Result<ResolvedModelConfig> resolved = resolve_model_config(state.ir, evaluator, scope);
  if (resolved) span.mark("evaluated model config");
  return resolved;
}

// The system prompt and the run_start hook, whose answer may replace the session; the prompt is
// made again after a hook.
asio::awaitable<Result<void>> start_run(EngineState& state, const TimingLog& span) {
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
  if (const Json* replaced = answer ? json::member(*answer, "session") : nullptr) {
    Result<void> imported = state.import_session(json::compact(*replaced));
    if (!imported) co_return std::unexpected(std::move(imported).error());
    state.session->with([&](session::SessionState& held) { state.helpers_from_stack(held); });
  }
  span.mark("run_start middleware complete");

  if (state.middleware()) {
    prompt = state.store_system_prompt();
    if (!prompt) co_return std::unexpected(std::move(prompt).error());
    span.mark("regenerated prompt after run_start middleware");
  }
  co_return Result<void>();
}

// The turn the run's input becomes.
std::optional<InputTurn> input_turn_of(const std::optional<Json>& input) {
  if (!input) return std::nullopt;
  InputTurn turn{session::input_to_text(*input), std::nullopt};
  if (auto parts = session::input_parts_from_value(*input)) turn.parts = std::move(*parts);
  return turn;
}

// Gemini refuses a request whose input is an empty text, and an empty turn kept in the session
// would make it refuse every later request too: such a run fails before it sends or changes
// anything. So does a run without input when the session, its last answer left out, has
// nothing for Gemini to answer. Other services take the empty input.
Result<void> check_input(EngineState& state, const ResolvedModelConfig& config,
                         const std::optional<InputTurn>& input_turn) {
  if (config.provider_id != "gemini") return Result<void>();
  const bool helper_active =
      state.active_helpers->with([](ActiveHelpers& helpers) { return helpers.has_value(); });
  if (helper_active) return Result<void>();  // the input goes to the helper, not to Gemini
  if (!input_turn) {
    session::SessionState answered_again =
        state.session->with([](session::SessionState& held) { return held; });
    answered_again.clear_last_answer();
    if (!gemini_has_nothing_to_answer(answered_again, tool_protocol_of(state.ir) == "native")) {
      return Result<void>();
    }
    return std::unexpected(EngineError::InvalidInput{kGeminiNothingToAnswer});
  }
  session::ChatMessage message{session::ChatRole::User,
                               session::MessageContent::Text{input_turn->text}};
  if (input_turn->parts) message.content = session::MessageContent::Parts{*input_turn->parts};
  if (!providers::gemini_user_parts(message).empty()) return Result<void>();
  return std::unexpected(EngineError::InvalidInput{kGeminiNeedsInput});
}

// The run's input: kept for a helper that is resumed, otherwise added as a new turn, which is
// returned. A run without input answers the last turn again: its old answer goes, and the
// request ends as it did when that turn was first answered (a request that ended with the old
// answer would have the model continue it, or be refused). Starts the stream event log's run.
std::optional<InputTurn> take_input(EngineState& state, const std::optional<Json>& input,
                                    std::optional<InputTurn> input_turn, const TimingLog& span) {
  state.number_stream_event();  // the stream's start
  span.mark("started structured stream");

  const bool helper_active =
      state.active_helpers->with([](ActiveHelpers& helpers) { return helpers.has_value(); });
  if (input_turn) {
    state.run_input->with([&](std::optional<Json>& held) { held = *input; });
    if (helper_active) {
      // The input waits in the run input cell for the helper that is resumed.
      input_turn.reset();
    } else {
      state.push_input_turn(*input_turn);
    }
  } else if (!helper_active) {
    state.session->with([](session::SessionState& held) { held.clear_last_answer(); });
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
asio::awaitable<Result<void>> fail_run(EngineState& state, EngineError failure) {
  const std::string message = failure.message();
  state.number_stream_event();  // the stream's error
  state.session->with([&](session::SessionState& held) {
    if (!held.turns.empty() && held.turns.back().model_response.empty()) {
      held.set_last_model_response(failed_turn_note("(error: ", message));
    }
  });
  std::optional<Json> answer = co_await dispatch_error_event(state, message);
  if (answer && session::ErrorHookAnswer::from_value(*answer).swallow) co_return Result<void>();
  co_return std::unexpected(std::move(failure));
}

}  // namespace

asio::awaitable<Result<void>> run_agent(EngineState& state, RunGate::Place& place,
                                        std::optional<Json> input,
                                        std::optional<std::vector<std::string>> initial_stack,
                                        StopPtr stop) {
  co_await place.wait_turn();
  TimingLog span = TimingLog::start(kEngineRunSpan);
  state.session->with([&](session::SessionState& held) {
    if (held.stack.empty()) held.stack.push_back(state.ir.name);
    if (initial_stack) held.stack = std::move(*initial_stack);
    state.helpers_from_stack(held);
  });
  span.mark("initialized session stack");

  Result<ResolvedModelConfig> resolved = resolve_run_config(state, span);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  std::optional<InputTurn> input_turn = input_turn_of(input);
  Result<void> acceptable = check_input(state, *resolved, input_turn);
  if (!acceptable) co_return acceptable;
  Result<void> started = co_await start_run(state, span);
  if (!started) co_return started;
  input_turn = take_input(state, input, std::move(input_turn), span);

  TurnLoop loop(state, std::move(*resolved), std::move(input), std::move(input_turn), span,
                std::move(stop));
  Result<void> outcome = co_await loop.run();
  if (outcome) co_return co_await complete_run(state, span);
  co_return co_await fail_run(state, std::move(outcome).error());
}

}  // namespace tolvane::engine
