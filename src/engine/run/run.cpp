// One run of a user input: the agent stack, the model configuration, the system prompt, the
// run_start hook, the input turn, the turn loop, and the run's success or failure reported to the
// middleware hook. Also the middleware emission shared with intent execution and the small
// helpers of the run.
#include <utility>

#include "engine/engine.h"
#include "engine/run/middleware_hook.h"
#include "engine/run/run_loop.h"
#include "engine/run/run_support.h"
#include "eval/evaluator.h"
#include "json/equal.h"
#include "json/write.h"
#include "session/input_parts.h"
#include "session/provider_messages.h"

namespace tolvane::engine {
namespace {

bool has_middleware(Engine& engine) { return engine.middleware_callback() != nullptr; }

// Generates the system prompt and stores it in the session.
Result<std::string> store_system_prompt(Engine& engine) {
  Result<std::string> prompt = engine.generate_prompt();
  if (!prompt) return prompt;
  engine.session->with(
      [&](session::SessionState& state) { state.set_system_prompt(*prompt); });
  return prompt;
}

}  // namespace

RunGate::Place Engine::queue_run() { return run_gate_->take_place(); }

asio::awaitable<Result<void>> Engine::run(std::optional<Json> input,
                                          std::optional<std::vector<std::string>> initial_stack) {
  RunGate::Place place = queue_run();
  co_return co_await run(place, std::move(input), std::move(initial_stack));
}

asio::awaitable<Result<void>> Engine::run(RunGate::Place& place, std::optional<Json> input,
                                          std::optional<std::vector<std::string>> initial_stack) {
  co_await place.wait_turn();
  TimingLog span = TimingLog::start(kEngineRunSpan);

  session->with([&](session::SessionState& state) {
    if (state.stack.empty()) state.stack.push_back(ir_.name);
    if (initial_stack) state.stack = std::move(*initial_stack);
    active_helpers->with([&](std::optional<std::vector<std::string>>& helpers) {
      if (state.stack.size() < 2) {
        helpers.reset();
      } else {
        helpers.emplace(state.stack.begin() + 1, state.stack.end());
      }
    });
  });
  span.mark("initialized session stack");

  eval::Scope scope;
  const Json context_value =
      context->with([](std::optional<Json>& value) { return value ? *value : Json::object(); });
  scope.insert_or_assign("context", context_value);
  scope.insert_or_assign("ctx", context_value);
  span.mark("built initial scope");

  const eval::Evaluator evaluator(ir_);
  Result<ResolvedModelConfig> resolved = resolve_model_config(ir_, evaluator, scope);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  span.mark("evaluated model config");

  Result<std::string> prompt = store_system_prompt(*this);
  if (!prompt) co_return std::unexpected(std::move(prompt).error());
  span.mark("generated system prompt");

  {
    MiddlewareCallbackPtr callback = middleware_callback();
    Result<std::optional<Json>> exported = session_payload(*this, callback);
    if (!exported) co_return std::unexpected(std::move(exported).error());
    std::optional<Json> answer;
    if (callback) {
      session::MiddlewareEvent event{session::RunStartPayload{
          std::move(**exported), event_context(ir_.name, std::nullopt, *prompt)}};
      answer = co_await dispatch_middleware_event(std::move(event), std::move(callback));
    }
    if (answer && answer->is_object()) {
      const auto found = answer->find("session");
      if (found != answer->end()) {
        Result<void> imported = import_session(json::compact(*found));
        if (!imported) co_return std::unexpected(std::move(imported).error());
        save_helper_stack();
      }
    }
  }
  span.mark("run_start middleware complete");

  if (has_middleware(*this)) {
    prompt = store_system_prompt(*this);
    if (!prompt) co_return std::unexpected(std::move(prompt).error());
    span.mark("regenerated prompt after run_start middleware");
  }

  std::optional<InputTurn> input_turn;
  if (input) {
    input_turn.emplace(InputTurn{session::input_to_text(*input), std::nullopt});
    if (auto parts = session::input_parts_from_value(*input)) input_turn->parts = std::move(*parts);
  }

  terminal_intent_seen->with([](bool& seen) { seen = false; });
  response_intent_seen->with([](bool& seen) { seen = false; });
  push_stream_start_event();
  span.mark("started structured stream");

  const bool helper_active = active_helpers->with(
      [](std::optional<std::vector<std::string>>& helpers) { return helpers.has_value(); });
  if (input_turn) {
    run_input->with([&](std::optional<Json>& held) { held = *input; });
    if (helper_active) {
      // The input waits in the run input cell for the helper that is resumed.
      input_turn.reset();
    } else {
      session->with([&](session::SessionState& state) {
        if (input_turn->parts) {
          state.push_turn_with_parts(input_turn->text, *input_turn->parts);
        } else {
          state.push_turn(input_turn->text);
        }
      });
    }
  }

  turn_results->with([](std::vector<TurnResult>& results) { results.clear(); });
  turn_text->with([](std::string& text) { text.clear(); });
  structured_output_cell->with([](Json& output) { output = nullptr; });
  run_metadata->with([](session::RunMetadata& metadata) { metadata = session::RunMetadata{}; });

  RunLoop loop{.provider_config = std::move(resolved->config),
               .input = std::move(input),
               .model_name = std::move(resolved->model_name),
               .provider_id = std::move(resolved->provider_id),
               .provider_text = std::move(resolved->provider_text),
               .evaluated = std::move(resolved->evaluated),
               .span = span,
               .input_turn = std::move(input_turn),
               .headers = std::nullopt,
               .api_key = std::nullopt};
  Result<void> outcome = co_await run_loop(loop);

  if (outcome) {
    push_stream_finish_event();
    MiddlewareCallbackPtr callback = middleware_callback();
    Result<std::optional<Json>> exported = session_payload(*this, callback);
    if (!exported) co_return std::unexpected(std::move(exported).error());
    if (callback) {
      session::MiddlewareEvent event{session::RunCompletePayload{
          std::move(**exported), event_context(ir_.name, std::nullopt, std::nullopt)}};
      co_await dispatch_middleware_event(std::move(event), std::move(callback));
    }
    span.mark("run_complete middleware complete");
    co_return Result<void>();
  }

  const std::string message = outcome.error().message();
  push_stream_error_event(message);
  session->with([&](session::SessionState& state) {
    if (!state.turns.empty() && state.turns.back().model_response.empty()) {
      state.set_last_model_response("(error: " + message + ")");
    }
  });
  MiddlewareCallbackPtr callback = middleware_callback();
  Result<std::optional<Json>> exported = session_payload(*this, callback);
  std::optional<Json> answer;
  if (callback) {
    Json error = Json::object();
    error["message"] = message;
    session::MiddlewareEvent event{
        session::ErrorPayload{exported ? std::move(*exported) : std::nullopt,
                              event_context(ir_.name, std::nullopt, std::nullopt),
                              std::move(error)}};
    answer = co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }
  if (answer && answer->is_object()) {
    const auto swallow = answer->find("swallow");
    if (swallow != answer->end() && swallow->is_boolean() && swallow->get<bool>()) {
      co_return Result<void>();
    }
  }
  co_return outcome;
}

// ---- middleware emission ----

asio::awaitable<std::optional<Json>> Engine::emit_middleware_event(Json payload) {
  MiddlewareCallbackPtr callback = middleware_callback();
  co_return co_await run_middleware_hook(std::move(payload), std::move(callback));
}

asio::awaitable<session::IntentHookAnswer> Engine::run_intent_middleware(std::string name,
                                                                         std::string agent,
                                                                         const Json& value) {
  // Without a callback nothing is copied: the payload may hold the whole answer, twice.
  MiddlewareCallbackPtr callback = middleware_callback();
  if (!callback) co_return session::IntentHookAnswer{};
  std::optional<std::string> raw_block;
  if (value.is_object()) {
    const auto raw = value.find("_raw");
    if (raw != value.end() && raw->is_string()) raw_block = raw->get<std::string>();
  }
  session::MiddlewareEvent event{session::IntentPayload{
      std::move(name), event_context(std::move(agent), std::move(raw_block), std::nullopt),
      value}};
  std::optional<Json> answer =
      co_await dispatch_middleware_event(std::move(event), std::move(callback));
  if (!answer) co_return session::IntentHookAnswer{};
  co_return session::IntentHookAnswer::from_value(*answer);
}

// ---- stack and structured output ----

void Engine::save_helper_stack() {
  session->with([&](session::SessionState& state) {
    std::optional<std::vector<std::string>> helpers;
    if (state.stack.size() >= 2) helpers.emplace(state.stack.begin() + 1, state.stack.end());
    active_helpers->with(
        [&](std::optional<std::vector<std::string>>& held) { held = std::move(helpers); });
  });
}

Json Engine::structured_output() {
  return structured_output_cell->with([](Json& output) { return output; });
}

Json strip_raw_key(Json value) {
  json::swap_remove(value, "_raw");
  return value;
}

}  // namespace tolvane::engine
