#include "engine/run/turn_loop.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "engine/execution/results.h"
#include "engine/run/middleware_hook.h"
#include "engine/run/turn_text.h"
#include "ir/json_helpers.h"
#include "json/access.h"
#include "json/read.h"
#include "runtime/sleep.h"
#include "session/provider_messages.h"
#include "text/whitespace.h"

namespace tolvane::engine {
namespace {

// Forced restarts allowed in a row before the run fails.
constexpr std::uint32_t kMaxForceStarts = 5;
constexpr auto kEmptyRetryDelay = std::chrono::milliseconds(250);
constexpr std::uint64_t kMaxEmptyRetries = 2;

// The results of the pass's native calls, each tied to the call it answers.
std::vector<session::NativeToolResult> native_results(
    RunScope& run, std::span<const session::NativeToolCallRecord> calls) {
  std::vector<CallRecord> done =
      run.state().turn->with([](TurnState& turn) { return turn.results; });
  std::vector<session::NativeCallResult> results;
  results.reserve(done.size());
  for (CallRecord& call : done) {
    std::optional<std::string> id = call.native ? std::move(call.native->id) : std::nullopt;
    results.push_back(session::NativeCallResult{std::move(id), call.kind, std::move(call.name),
                                                std::move(call.arguments), std::move(call.result)});
  }
  return session::match_native_tool_results(calls, std::move(results));
}

void set_last_response(RunScope& run, std::string response) {
  run.change_session(
      [&](session::SessionState& held) { held.set_last_model_response(std::move(response)); });
}

void push_result_turn(RunScope& run) {
  std::string blocks =
      run.state().turn->with([](TurnState& turn) { return render_results(turn.results); });
  run.change_session([&](session::SessionState& held) { held.push_turn(std::move(blocks)); });
}

// The run reading an answer, as the engine's state knows it for as long as this lives.
class ReadingAnswer {
 public:
  ReadingAnswer(EngineState& state, std::function<void()> hurry, asio::any_io_executor strand,
                const Feeder& feeder)
      : state_(state), id_(state.start_reading(std::move(hurry), std::move(strand), feeder)) {}
  ReadingAnswer(const ReadingAnswer&) = delete;
  ReadingAnswer& operator=(const ReadingAnswer&) = delete;
  ~ReadingAnswer() { state_.stop_reading(id_); }

 private:
  EngineState& state_;
  const std::uint64_t id_;
};

}  // namespace

TurnLoop::TurnLoop(RunScope& run, ResolvedModelConfig config, std::optional<Json> input,
                   std::optional<InputTurn> answered_turn, const TimingLog& span)
    : run_(run),
      state_(run.state()),
      span_(span),
      provider_config_(std::move(config.config)),
      model_name_(std::move(config.model_name)),
      provider_id_(std::move(config.provider_id)),
      provider_text_(std::move(config.provider_text)),
      evaluated_(std::move(config.evaluated)),
      input_(std::move(input)),
      answered_turn_(std::move(answered_turn)) {}

asio::awaitable<Result<void>> TurnLoop::run() {
  for (;;) {
    Result<Next> next = co_await pass();
    if (!next) co_return std::unexpected(std::move(next).error());
    if (*next == Next::EndLoop) co_return Result<void>();
  }
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::pass() {
  ++pass_;
  state_.reset_turn();
  std::optional<std::string> helper = state_.active_helpers->with([](ActiveHelpers& helpers) {
    return helpers && !helpers->empty() ? std::optional<std::string>(helpers->front())
                                        : std::nullopt;
  });
  if (helper) co_return co_await resume_helper(std::move(*helper));
  if (pass_ == 1) {
    Result<Next> next = co_await llm_start();
    if (!next || *next != Next::Continue) co_return next;
  }
  co_return co_await call_model();
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::resume_helper(std::string helper) {
  Json args = Json::object();
  args["user_text"] = input_ && input_->is_string() ? *input_ : Json("");
  Json payload = Json::object();
  payload["type"] = std::move(helper);
  payload["args"] = std::move(args);
  queue_intent(PendingIntent("helper_call", std::move(payload)));
  Result<IntentBatchOutcome> outcome = co_await process_intents();
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  if (outcome->hard_stop) co_return Next::EndLoop;
  if (outcome->actions) push_result_turn(run_);
  co_return Next::NextPass;
}

// ---- the llm_start hook ----

void TurnLoop::apply_overrides(const session::ProviderOverrides& overrides) {
  if (overrides.config) {
    provider_config_ = ir::merge_json(provider_config_.value_or(Json::object()), *overrides.config);
  }
  if (overrides.provider) provider_id_ = *overrides.provider;
  if (overrides.model) model_name_ = *overrides.model;
  if (overrides.url) {
    Json patch = Json::object();
    patch["url"] = *overrides.url;
    provider_config_ = ir::merge_json(provider_config_.value_or(Json::object()), std::move(patch));
  }
  if (overrides.headers) headers_ = *overrides.headers;
  if (overrides.api_key) api_key_ = *overrides.api_key;
}

// The llm_start event: the last turn's input, with the call's provider settings in the context.
session::MiddlewareEvent TurnLoop::llm_start_event() {
  std::string system_prompt;
  std::string prompt;
  state_.session->with([&](session::SessionState& held) {
    system_prompt = held.system_prompt.value_or("");
    if (!held.turns.empty()) prompt = held.turns.back().input;
  });
  session::EventContext context =
      state_.event_context(state_.agent_name(), std::nullopt, std::move(system_prompt));
  context.model = model_name_;
  context.provider = provider_id_;
  context.config = provider_config_;
  const std::string* url = json::string_member(evaluated_, "url");
  if (provider_text_ == "custom" && url != nullptr) context.url = *url;
  context.headers = headers_;
  context.api_key = api_key_;
  return session::MiddlewareEvent{session::LlmStartPayload{std::move(prompt), std::move(context)}};
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::llm_start() {
  MiddlewareCallbackPtr callback = state_.middleware();
  std::optional<Json> answer;
  if (callback) {
    session::MiddlewareEvent event = llm_start_event();
    answer = co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }
  if (answer) {
    const session::LlmStartHookAnswer read = session::LlmStartHookAnswer::from_value(*answer);
    if (read.prompt) {
      run_.change_session([&](session::SessionState& held) {
        if (!held.turns.empty()) held.turns.back().input = *read.prompt;
      });
    }
    if (read.stack && !read.stack->empty()) {
      const bool helpers = run_.change_session([&](session::SessionState& held) {
        held.stack = *read.stack;
        return state_.helpers_from_stack(held);
      });
      if (helpers) co_return Next::NextPass;
    }
    apply_overrides(read.overrides);
  }
  span_.mark("llm_start middleware complete");

  if (state_.middleware()) {
    Result<std::string> regenerated = state_.store_system_prompt();
    if (!regenerated) co_return std::unexpected(std::move(regenerated).error());
    span_.mark("regenerated prompt after llm_start middleware");
  }
  co_return Next::Continue;
}

// ---- the model call ----

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::call_model() {
  Call call;
  call.native = tool_protocol_of(state_.ir) == "native";
  Result<Next> streamed = co_await stream_answer(call);
  if (!streamed || *streamed != Next::Continue) co_return streamed;

  span_.mark("provider stream drained");
  session::TurnMetadata metadata{pass_ - 1, call.usage, call.finish, model_name_};
  Result<void> ended = co_await end_turn(call, metadata);
  if (!ended) co_return std::unexpected(std::move(ended).error());
  record_answer(call);
  if (call.native && !call.answer.empty() &&
      !state_.turn->with([](TurnState& turn) { return turn.terminal_intent_seen; })) {
    Result<Next> next = co_await native_answer(call);
    if (!next || *next != Next::Continue) co_return next;
  }
  if (call.native) {
    // Every native call of the pass is answered, also when all of them were skipped or a
    // hand-off ends the loop: the next request repeats the calls, and the providers refuse a
    // call without its result.
    record_native_turn(call);
  }
  if (co_await retry_empty(call)) co_return Next::NextPass;
  state_.run_metadata->with(
      [&](session::RunMetadata& run) { run.record_turn(std::move(metadata)); });
  co_return exit_rule(call);
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::stream_answer(Call& call) {
  std::vector<session::ChatMessage> messages;
  if (call.native) {
    messages = state_.session->with(
        [](session::SessionState& held) { return session::build_native_provider_messages(held); });
  } else {
    const std::optional<std::string> injected = state_.injected_context();
    messages = state_.session->with([&](session::SessionState& held) {
      return session::build_provider_messages(held, injected);
    });
  }
  span_.mark("built provider messages");
  std::optional<Json> options = provider_config_;
  if (call.native) options = native_call_options(provider_config_, provider_id_, state_.native_tools());

  ModelDriverPtr driver = state_.drivers->with([&](DriverTable& table) {
    const auto found = table.find(provider_id_);
    return found == table.end() ? nullptr : found->second;
  });
  if (!driver) co_return std::unexpected(EngineError::NoDriver{});
  std::string model = model_name_;
  std::optional<Json> headers = headers_;
  std::optional<std::string> api_key = api_key_;
  // A stopped run sends no request; its cancellation may not have reached this strand yet.
  run_.throw_if_stopped();
  std::expected<providers::DriverEventStream, std::string> opened = co_await driver->stream_generate(
      std::move(model), std::move(messages), std::move(options), std::move(headers),
      std::move(api_key));
  span_.mark("provider stream_generate returned stream");
  if (!opened) {
    driver.reset();
    co_return co_await provider_failure(std::move(opened).error());
  }
  run_.reset_forced_restarts();
  Result<void> consumed;
  {
    // While the answer is read, a partial listener set by the host wakes a lazy read and is
    // caught up on this strand. The read ends here however it ends, a cancel included.
    asio::any_io_executor strand = co_await asio::this_coro::executor;
    const ReadingAnswer reading(state_, opened->hurry_handle(), std::move(strand), run_.feeder());
    consumed = co_await consume_stream(call, *opened);
  }
  if (!consumed) co_return std::unexpected(std::move(consumed).error());
  // The response is complete or abandoned; its connection goes as this returns.
  co_return Next::Continue;
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::provider_failure(std::string error) {
  std::string kind = "error";
  Json intent_payload = Json::object();
  intent_payload["message"] = error;
  co_await call_intent_handler(run_, std::move(kind), std::move(intent_payload));
  std::optional<Json> answer = co_await dispatch_error_event(state_, error);
  const session::ErrorHookAnswer read =
      answer ? session::ErrorHookAnswer::from_value(*answer) : session::ErrorHookAnswer{};

  if (read.swallow) co_return Next::EndLoop;
  apply_overrides(read.overrides);
  if (read.force_start == "run_start" || read.force_start == "llm_start") {
    const std::string& from = *read.force_start;
    if (run_.count_forced_restart() > kMaxForceStarts) {
      co_return std::unexpected(EngineError::Driver{"forceStart '" + from +
                                                    "' exceeded max retries (" +
                                                    std::to_string(kMaxForceStarts) + ")"});
    }
    if (from == "run_start") {
      state_.reset_turn();
      // Clearing the session also clears the turn the run answers: the restarted run answers the
      // same turn, so it goes back in (for a run without input, the last turn it answers again).
      // A run left with nothing to answer fails; a request was sent, so it is no refusal of
      // the input.
      const bool native = tool_protocol_of(state_.ir) == "native";
      const bool nothing = run_.change_session([&](session::SessionState& held) {
        held.clear();
        if (answered_turn_) push_input_turn(held, *answered_turn_);
        return has_nothing_to_answer(held, provider_id_, native);
      });
      if (nothing) co_return std::unexpected(EngineError::RunRefused{kNothingToAnswer});
    } else {
      // The turn being answered stays where it is, also when its input is empty (a native
      // continuation after tool results, an empty user input): the retried request is the one
      // that failed, and its answer goes where the failed one's would have gone.
      state_.reset_turn();
      run_.change_session([](session::SessionState& held) { held.clear_last_answer(); });
    }
    co_return Next::NextPass;
  }
  set_last_response(run_, failed_turn_note("(request error: ", error));
  co_return std::unexpected(EngineError::Driver{std::move(error)});
}

// ---- the stream ----

asio::awaitable<Result<void>> TurnLoop::consume_stream(Call& call,
                                                       providers::DriverEventStream& stream) {
  for (;;) {
    const providers::ReadPace pace = read_pace(call);
    std::optional<providers::DriverItem> item = co_await stream.next(pace);
    if (!item) co_return Result<void>();
    if (!*item) {
      std::string error = std::move(*item).error();
      std::string kind = "error";
      Json payload = Json::object();
      payload["message"] = error;
      co_await call_intent_handler(run_, std::move(kind), std::move(payload));
      set_last_response(run_, failed_turn_note("(error: ", error));
      co_return std::unexpected(EngineError::LlmStream{std::move(error)});
    }
    auto* text = std::get_if<providers::DriverEvent::Text>(&(*item)->value);
    if (text != nullptr && pace == providers::ReadPace::Lazy) {
      // Nobody listened: the text read behind this piece, left unread until now, goes with it
      // in one pass. A listener set meanwhile (whose arrival woke the read) hears it as one
      // delta holding the answer so far, not a burst of one delta per piece. A listener that
      // listens as the pieces are read hears them one by one. Counts read between the pieces
      // come after them: the turn keeps the last counts, read only when the answer has ended.
      stream.join_ready_text(text->text);
    }
    Result<bool> go_on = co_await take_event(call, **item);
    if (!go_on) co_return std::unexpected(std::move(go_on).error());
    if (!*go_on) co_return Result<void>();
  }
}

asio::awaitable<Result<bool>> TurnLoop::take_event(Call& call, providers::DriverEvent& event) {
  if (auto* text = std::get_if<providers::DriverEvent::Text>(&event.value)) {
    take_text(call, std::move(text->text));
    co_return co_await run_batch(call);
  }
  if (auto* tool = std::get_if<providers::DriverEvent::ToolCall>(&event.value)) {
    co_return co_await take_tool_call(call, *tool);
  }
  if (auto* usage = std::get_if<providers::DriverEvent::Usage>(&event.value)) {
    call.usage = usage->usage;
  } else if (auto* finish = std::get_if<providers::DriverEvent::Finish>(&event.value)) {
    call.finish = finish->reason;
  } else if (auto* done = std::get_if<providers::DriverEvent::Done>(&event.value)) {
    call.finish = done->finish;
    call.usage = done->usage;
  }
  co_return true;
}

void TurnLoop::take_text(Call& call, std::string text) {
  if (call.native) {
    if (text.empty()) return;
    state_.turn->with([&](TurnState& turn) {
      if (turn.text.empty()) {
        turn.text = std::move(text);  // a long first text is not copied
      } else {
        turn.text += text;
      }
    });
    return;
  }
  // The call's text goes into the orchestrator's answer, its one owner while nothing else is fed
  // there. Text fed between two chunks (by the host, or by a callback during the pass) ends
  // that: the call's text so far is copied out into the turn text, which takes the rest.
  std::optional<std::string> spilled;
  // A listener set since the last piece hears the answer so far with this one.
  state_.feed(run_.feeder(), true, [&](protocol::Orchestrator& parser, bool) {
    const std::size_t held = call.text_in_answer.value_or(0);
    if (!call.text_in_turn && parser.buffer().size() == held) {
      if (!text.empty()) call.text_in_answer = held + text.size();
      parser.push_owned_chunk(std::move(text));
      return;
    }
    if (!call.text_in_turn) {
      spilled = parser.buffer().substr(0, held);
      call.text_in_answer.reset();
      call.text_in_turn = true;
    }
    parser.push_chunk(text);
  });
  // A listener inside the pass may have cancelled the run, or the run was stopped before it.
  run_.throw_if_stopped();
  if (call.text_in_turn) {
    state_.turn->with([&](TurnState& turn) {
      if (spilled) turn.text = std::move(*spilled);
      turn.text += text;
    });
  }
}

asio::awaitable<Result<bool>> TurnLoop::take_tool_call(Call& call,
                                                       providers::DriverEvent::ToolCall& tool) {
  const auto parsed = providers::parse_canonical_name(tool.name);
  if (!parsed) co_return true;
  const CallKind kind = parsed->first;
  session::NativeToolCallRecord record{tool.id, tool.name, std::string(parsed->second),
                                       std::string(session::call_intent_name(kind)),
                                       tool.arguments, std::move(tool.thought_signature)};
  Json payload = Json::object();
  payload["type"] = record.canonical_name;
  payload["args"] = std::move(tool.arguments);
  queue_intent(PendingIntent(kind, std::move(payload), NativeCallId{tool.id}));
  Result<bool> go_on = co_await run_batch(call);
  // A call that handed off ran too: it stays in the conversation, with its result.
  if (go_on) call.records.push_back(std::move(record));
  co_return go_on;
}

asio::awaitable<Result<bool>> TurnLoop::run_batch(Call& call) {
  Result<IntentBatchOutcome> outcome = co_await process_intents();
  if (!outcome) {
    commit_turn_text(call.text_in_answer);
    co_return std::unexpected(std::move(outcome).error());
  }
  if (outcome->actions) call.actions = true;
  if (outcome->hard_stop) {
    commit_turn_text(call.text_in_answer);
    call.stop = true;
    co_return false;
  }
  co_return true;
}

// ---- the end of the turn ----

asio::awaitable<Result<void>> TurnLoop::end_turn(Call& call, const session::TurnMetadata& metadata) {
  // The answer's last pass. A listener set during its last piece, or since, has not heard it
  // yet: a pass of its own tells it the answer first.
  state_.feed(run_.feeder(), true, [](protocol::Orchestrator& parser, bool caught_up) {
    if (caught_up) parser.push_chunk("");
    parser.finish();
  });
  // A stopped run's final events went nowhere but its own queue, which goes with it.
  run_.throw_if_stopped();
  Result<IntentBatchOutcome> outcome = co_await process_intents();
  if (!outcome) {
    commit_turn_text(call.text_in_answer);
    co_return std::unexpected(std::move(outcome).error());
  }
  if (outcome->hard_stop) call.stop = true;
  if (outcome->actions) call.actions = true;

  if (MiddlewareCallbackPtr callback = state_.middleware()) {
    // Built only for a callback: the response copies the turn's structured output.
    std::optional<std::string> system_prompt =
        state_.session->with([](session::SessionState& held) { return held.system_prompt; });
    session::EventContext context =
        state_.event_context(state_.agent_name(), std::nullopt, std::move(system_prompt));
    Json structured = state_.turn->with([](TurnState& turn) { return turn.structured_output; });
    Json response = llm_end_response(std::move(structured), metadata);
    session::MiddlewareEvent event{session::LlmEndPayload{std::move(response), std::move(context)}};
    co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }
  span_.mark("llm_end middleware complete");
  co_return Result<void>();
}

void TurnLoop::record_answer(Call& call) {
  // The turn text is taken rather than copied: nothing reads it before the next pass empties
  // it. Block mode needs no more of it than whether it is blank, and makes the response of it
  // in place (or finds it in the structured output); native mode reads it again afterwards.
  std::optional<std::string> model_response;
  if (call.text_in_answer) {
    model_response = response_from_structured_output(state_, *call.text_in_answer);
  }
  if (!model_response) {
    call.answer = take_turn_text(state_, call.text_in_answer);
    if (!call.answer.empty()) {
      model_response = response_text_for_mode(
          state_.ir, call.native ? std::string(call.answer) : std::move(call.answer));
    }
  }
  // A response found in the structured output came from a text that is not blank.
  call.blank_answer = !model_response || text::trim(*model_response).empty();
  if (model_response) set_last_response(run_, std::move(*model_response));
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::native_answer(Call& call) {
  std::optional<Json> structured;
  if (state_.ir.output) {
    if (auto parsed = json::parse(text::trim(call.answer))) structured = std::move(*parsed);
  }
  if (structured) {
    queue_intent(PendingIntent("response_schema", wrap_structured_output(std::move(*structured))));
  } else {
    Json payload = Json::object();
    payload["text"] = call.answer;
    queue_intent(PendingIntent("response_text", std::move(payload)));
  }
  Result<IntentBatchOutcome> outcome = co_await process_intents();
  if (!outcome) {
    set_last_response(run_, response_text_for_mode(state_.ir, call.answer));
    co_return std::unexpected(std::move(outcome).error());
  }
  if (outcome->actions) call.actions = true;
  if (outcome->hard_stop) co_return Next::EndLoop;
  co_return Next::Continue;
}

void TurnLoop::record_native_turn(const Call& call) {
  std::vector<session::NativeToolResult> results = native_results(run_, call.records);
  // The calls and their results in one change: a session holding calls without their results
  // is refused by the providers.
  run_.change_session([&](session::SessionState& held) {
    if (!held.turns.empty()) {
      held.turns.back().protocol = "native";
      if (!call.records.empty()) {
        session::NativeAssistantTurn assistant;
        if (!call.answer.empty()) assistant.text_content = call.answer;
        assistant.tool_calls = call.records;
        held.set_native_assistant_turn(std::move(assistant));
      }
    }
    for (session::NativeToolResult& result : results) held.push_native_tool_result(std::move(result));
  });
}

asio::awaitable<bool> TurnLoop::retry_empty(const Call& call) {
  const auto [terminal, responded] = state_.turn->with([](TurnState& turn) {
    return std::pair(turn.terminal_intent_seen, turn.response_intent_seen);
  });
  // An answer with calls is an answer, even when every call was skipped: asked again, its
  // calls would give way to the retry's while their results stayed in the session.
  const bool blank = call.blank_answer && call.records.empty();
  if (!completion_is_empty(blank, call.actions, terminal, responded, call.finish)) {
    empty_retries_ = 0;
    co_return false;
  }
  if (empty_retries_ >= kMaxEmptyRetries) co_return false;
  ++empty_retries_;
  if (!co_await runtime::sleep_for(kEmptyRetryDelay)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return true;
}

TurnLoop::Next TurnLoop::exit_rule(const Call& call) {
  if (call.stop) return Next::EndLoop;
  if (!call.actions) {
    // The placeholder stands for an empty answer; an answer whose calls were all skipped is not
    // one, and keeps its calls as they are.
    run_.change_session([&](session::SessionState& held) {
      if (!held.turns.empty() && held.turns.back().model_response.empty() && call.records.empty()) {
        held.set_last_model_response(no_response_placeholder(call.finish));
      }
    });
    return Next::EndLoop;
  }
  if (!call.native) {
    push_result_turn(run_);
  } else {
    run_.change_session([](session::SessionState& held) { held.push_turn(""); });
  }
  return Next::NextPass;
}

// ---- small pieces ----

// Lazy when nothing needs the answer's pieces as they arrive: in block mode the orchestrator's
// final events come only from the pass at the end of the answer, so per piece it has only
// partial events to give, and only a partial listener wants them. Native tool calls run as
// they arrive, so native mode reads eagerly. A listener set while the reader waits lazily wakes
// it (EngineState::set_partial_listener), and hears the text so far at once.
providers::ReadPace TurnLoop::read_pace(const Call& call) const {
  if (call.native) return providers::ReadPace::Eager;
  const bool listening = state_.on_intent_partial->with(
      [](const IntentPartialHandlerPtr& listener) { return listener != nullptr; });
  return listening ? providers::ReadPace::Eager : providers::ReadPace::Lazy;
}

asio::awaitable<Result<IntentBatchOutcome>> TurnLoop::process_intents() {
  IntentBatch batch(run_);
  co_return co_await batch.run();
}

void TurnLoop::queue_intent(PendingIntent intent) { run_.queue_intent(std::move(intent)); }

void TurnLoop::commit_turn_text(std::optional<std::size_t> in_answer) {
  std::string text = copy_turn_text(state_, in_answer);
  if (text.empty()) return;
  set_last_response(run_, response_text_for_mode(state_.ir, std::move(text)));
}

}  // namespace tolvane::engine
