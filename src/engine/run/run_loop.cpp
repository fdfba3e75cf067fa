// The turn loop of one run: passes that resume an active helper or make one model call, with the
// llm_start hook, the provider call and its failures, the stream read item by item with the
// intents run as they arrive, the end of the turn and the exit rule.
#include <chrono>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "engine/engine.h"
#include "engine/run/middleware_hook.h"
#include "engine/run/run_loop.h"
#include "engine/run/run_support.h"
#include "engine/run/turn_text.h"
#include "ir/json_helpers.h"
#include "json/read.h"
#include "runtime/sleep.h"
#include "session/middleware_answer.h"
#include "session/provider_messages.h"
#include "text/whitespace.h"

namespace tolvane::engine {
namespace {

// Forced restarts allowed in a row before the run fails.
constexpr std::uint32_t kMaxForceStarts = 5;
// The pause before a pass that repeats a model call whose completion came back empty.
constexpr auto kEmptyRetryDelay = std::chrono::milliseconds(250);
// Empty completions retried in a row; any completion that is not empty sets the count back to 0.
// After two retries, a third empty completion is recorded and goes to the exit rule.
constexpr std::uint64_t kMaxEmptyRetries = 2;

// How a step of a pass lets the loop go on.
enum class Next {
  Continue,   // the step is done; the pass goes on
  NextPass,   // the pass ends; the next one follows at once
  EndLoop,    // the loop ends with success
};

// Each override applies only when present. The config is merged before the url, so an url override
// wins over an url inside the config override. Headers and API key replace the old values whole
// rather than merging. The provider override changes provider_id, the key the driver is looked up
// by, but not provider_text.
void apply_overrides(RunLoop& loop, const session::ProviderOverrides& overrides) {
  if (overrides.config) {
    loop.provider_config =
        ir::merge_json(loop.provider_config.value_or(Json::object()), *overrides.config);
  }
  if (overrides.provider) loop.provider_id = *overrides.provider;
  if (overrides.model) loop.model_name = *overrides.model;
  if (overrides.url) {
    Json patch = Json::object();
    patch["url"] = *overrides.url;
    loop.provider_config =
        ir::merge_json(loop.provider_config.value_or(Json::object()), std::move(patch));
  }
  if (overrides.headers) loop.headers = *overrides.headers;
  if (overrides.api_key) loop.api_key = *overrides.api_key;
}

// Stores the text streamed so far as the last turn's response; `lent` as `lend_turn_text` gave.
void commit_turn_text(Engine& engine, std::optional<std::size_t> lent = std::nullopt) {
  std::string text = copy_turn_text(engine, lent);
  // An empty text stores nothing, so the response recorded earlier stays.
  if (text.empty()) return;
  std::string response = response_text_for_mode(engine.ir(), std::move(text));
  engine.session->with([&](session::SessionState& state) {
    state.set_last_model_response(std::move(response));
  });
}

// Queues onto the engine's pending intents, which the next process_intents batch runs.
void push_intent(Engine& engine, std::string kind, Json payload) {
  engine.pending_intents->with([&](PendingIntents& queue) {
    queue.push_back(PendingIntent{std::move(kind), std::move(payload)});
  });
}

// Renders every collected turn result into one text and pushes it as a new session turn, which
// becomes the next pass's input.
void push_result_turn(Engine& engine) {
  std::string blocks = engine.turn_results->with(
      [](std::vector<TurnResult>& results) { return render_results(results); });
  engine.session->with(
      [&](session::SessionState& state) { state.push_turn(std::move(blocks)); });
}

// The state of one model call.
struct Call {
  // Set from the agent's tool protocol; in native mode text chunks skip the orchestrator and tool
  // calls arrive as ToolCall events.
  bool native = false;
  // Sticky: set once any batch of the call reports actions, and that decides whether the loop goes
  // on.
  bool actions = false;
  bool stop = false;  // a batch asked for a hard stop
  // The last Usage or Done event wins.
  session::TokenUsage usage;
  std::optional<session::FinishReason> finish;
  // Native tool calls in stream order; a call goes in only after its batch lets the stream go on.
  std::vector<session::NativeToolCallRecord> records;
  // After the stream: the turn text's length when it was released as the orchestrator's answer.
  std::optional<std::size_t> lent_turn_text;
};

// The llm_start event: the last turn's input, with the call's provider settings in the context.
session::MiddlewareEvent llm_start_event(Engine& engine, const RunLoop& loop) {
  std::string system_prompt;
  std::string prompt;
  engine.session->with([&](session::SessionState& state) {
    system_prompt = state.system_prompt.value_or("");
    // The prompt stays empty when the session has no turns yet.
    if (!state.turns.empty()) prompt = state.turns.back().input;
  });
  session::EventContext context =
      engine.event_context(engine.agent_name(), std::nullopt, std::move(system_prompt));
  context.model = loop.model_name;
  context.provider = loop.provider_id;
  context.config = loop.provider_config;
  // The url comes from the evaluated config, not from overrides, and only for a custom provider
  // whose config has a string url; other providers leave context.url unset.
  if (loop.provider_text == "custom" && loop.evaluated.is_object()) {
    const auto url = loop.evaluated.find("url");
    if (url != loop.evaluated.end() && url->is_string()) context.url = url->get<std::string>();
  }
  context.headers = loop.headers;
  context.api_key = loop.api_key;
  return session::MiddlewareEvent{session::LlmStartPayload{std::move(prompt), std::move(context)}};
}

// The first pass's llm_start hook.
asio::awaitable<Result<Next>> llm_start(Engine& engine, RunLoop& loop) {
  MiddlewareCallbackPtr callback = engine.middleware_callback();
  std::optional<Json> answer;
  if (callback) {
    session::MiddlewareEvent event = llm_start_event(engine, loop);
    answer = co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }

  // No answer when there is no callback or the hook returns none; the loop's settings then stay as
  // they were.
  if (answer) {
    const session::LlmStartHookAnswer read = session::LlmStartHookAnswer::from_value(*answer);
    if (read.prompt) {
      engine.session->with([&](session::SessionState& state) {
        // The hook's prompt replaces the last turn's input; with no turns it is dropped.
        if (!state.turns.empty()) state.turns.back().input = *read.prompt;
      });
    }
    // A stack of two or more entries makes every entry after the first the active helpers and ends
    // the pass, so the overrides of this answer are not applied. For example, ["main","a","b"]
    // makes the helpers ["a","b"], and the next pass resumes "a". A one-entry stack only replaces
    // the session's stack.
    if (read.stack && !read.stack->empty()) {
      const bool helpers = engine.session->with([&](session::SessionState& state) {
        state.stack = *read.stack;
        if (state.stack.size() < 2) return false;
        engine.active_helpers->with([&](std::optional<std::vector<std::string>>& held) {
          held.emplace(state.stack.begin() + 1, state.stack.end());
        });
        return true;
      });
      if (helpers) co_return Next::NextPass;
    }
    apply_overrides(loop, read.overrides);
  }
  loop.span.mark("llm_start middleware complete");

  // The system prompt is regenerated whenever a callback exists, even if it gave no answer. A
  // failure to generate ends the run with that error.
  if (engine.middleware_callback()) {
    Result<std::string> regenerated = engine.generate_prompt();
    if (!regenerated) co_return std::unexpected(std::move(regenerated).error());
    engine.session->with(
        [&](session::SessionState& state) { state.set_system_prompt(std::move(*regenerated)); });
    loop.span.mark("regenerated prompt after llm_start middleware");
  }
  co_return Next::Continue;
}

// A provider call that failed with `error`: the intent handler, the error hook and its answer.
asio::awaitable<Result<Next>> provider_failure(Engine& engine, RunLoop& loop, std::string error) {
  std::string kind = "error";
  Json intent_payload = Json::object();
  intent_payload["message"] = error;
  // The intent handler hears the failure before the error hook does.
  co_await engine.call_intent_handler(std::move(kind), std::move(intent_payload));

  MiddlewareCallbackPtr callback = engine.middleware_callback();
  // A failed session export sends the hook no session, rather than failing the run.
  Result<std::optional<Json>> exported = session_payload(engine, callback);
  std::optional<Json> answer;
  if (callback) {
    Json message = Json::object();
    message["message"] = error;
    session::MiddlewareEvent event{
        session::ErrorPayload{exported ? std::move(*exported) : std::nullopt,
                              engine.event_context(engine.agent_name(), std::nullopt, std::nullopt),
                              std::move(message)}};
    answer = co_await dispatch_middleware_event(std::move(event), std::move(callback));
  }
  // Without an answer the default applies: no swallow and no forced start, so the run fails below.
  const session::ErrorHookAnswer read =
      answer ? session::ErrorHookAnswer::from_value(*answer) : session::ErrorHookAnswer{};

  // Swallowing ends the run with success and ignores the answer's overrides.
  if (read.swallow) co_return Next::EndLoop;
  apply_overrides(loop, read.overrides);
  // Any other force_start value is ignored, and the error path below runs.
  if (read.force_start == "run_start" || read.force_start == "llm_start") {
    const std::string& from = *read.force_start;
    // The count is reset whenever a call returns a stream, so only restarts in a row count. With a
    // limit of 5, once the count passes 5 the run fails.
    if (engine.bump_force_start_count() > kMaxForceStarts) {
      co_return std::unexpected(EngineError::Driver{"forceStart '" + from +
                                                    "' exceeded max retries (" +
                                                    std::to_string(kMaxForceStarts) + ")"});
    }
    if (from == "run_start") {
      engine.reset_run_state();
      // Clearing the session also cleared the run's input turn: the restarted run answers the
      // same input, so it goes back in.
      if (loop.input_turn) {
        engine.session->with([&](session::SessionState& state) {
          if (loop.input_turn->parts) {
            state.push_turn_with_parts(loop.input_turn->text, *loop.input_turn->parts);
          } else {
            state.push_turn(loop.input_turn->text);
          }
        });
      }
    } else {
      // A restart from llm_start keeps the run and clears only the turn's state, plus an empty
      // turn left at the end.
      engine.reset_turn_state();
      engine.session->with(
          [](session::SessionState& state) { state.drop_trailing_empty_turn(); });
    }
    co_return Next::NextPass;
  }
  // Neither swallowed nor restarted: the error becomes the last response and the run fails with
  // it.
  engine.session->with([&](session::SessionState& state) {
    state.set_last_model_response("(request error: " + error + ")");
  });
  co_return std::unexpected(EngineError::Driver{std::move(error)});
}

// One intent batch of a call. Yields whether the stream may go on being read.
asio::awaitable<Result<bool>> run_batch(Engine& engine, Call& call) {
  // Runs every queued intent, including those the orchestrator completed from the chunks so far.
  Result<IntentBatchOutcome> outcome = co_await engine.process_intents();
  if (!outcome) {
    // The streamed text is saved as the last response before the error goes up.
    commit_turn_text(engine);
    co_return std::unexpected(std::move(outcome).error());
  }
  if (outcome->actions) call.actions = true;
  // A hard stop saves the text and tells consume_stream to stop reading.
  if (outcome->hard_stop) {
    commit_turn_text(engine);
    call.stop = true;
    co_return false;
  }
  co_return true;
}

// Reads the stream to its end or to a hard stop.
asio::awaitable<Result<void>> consume_stream(Engine& engine, Call& call,
                                             providers::DriverEventStream& stream) {
  for (;;) {
    std::optional<providers::DriverItem> item = co_await stream.next();
    // A missing item means the stream ended normally.
    if (!item) co_return Result<void>();
    // A stream error reaches the intent handler, becomes the last response and fails the run. Text
    // streamed before it is not saved as the response.
    if (!*item) {
      std::string error = std::move(*item).error();
      std::string kind = "error";
      Json payload = Json::object();
      payload["message"] = error;
      co_await engine.call_intent_handler(std::move(kind), std::move(payload));
      engine.session->with([&](session::SessionState& state) {
        state.set_last_model_response("(error: " + error + ")");
      });
      co_return std::unexpected(EngineError::LlmStream{std::move(error)});
    }
    providers::DriverEvent& event = **item;
    if (auto* text = std::get_if<providers::DriverEvent::Text>(&event.value)) {
      // The orchestrator copies the text before the turn text takes it over, so that a long
      // text is held twice, not three times, while the pass runs. Nothing reads the turn text
      // in between: the pass's callbacks never do.
      if (!call.native) {
        // Only block mode parses the text for intents.
        engine.orchestrator->with(
            [&](protocol::Orchestrator& parser) { parser.push_chunk(text->text); });
      }
      if (!text->text.empty()) {
        engine.turn_text->with([&](std::string& held) {
          // The first chunk is moved in rather than copied.
          if (held.empty()) {
            held = std::move(text->text);
          } else {
            held += text->text;
          }
        });
      }
      // A batch follows every text chunk, even an empty one, so finished intents run while the
      // stream is still flowing.
      Result<bool> go_on = co_await run_batch(engine, call);
      if (!go_on) co_return std::unexpected(std::move(go_on).error());
      if (!*go_on) co_return Result<void>();
    } else if (auto* usage = std::get_if<providers::DriverEvent::Usage>(&event.value)) {
      call.usage = usage->usage;
    } else if (auto* finish = std::get_if<providers::DriverEvent::Finish>(&event.value)) {
      call.finish = finish->reason;
    } else if (auto* done = std::get_if<providers::DriverEvent::Done>(&event.value)) {
      // Done sets both finish and usage, overwriting earlier Finish and Usage events.
      call.finish = done->finish;
      call.usage = done->usage;
    } else if (auto* tool = std::get_if<providers::DriverEvent::ToolCall>(&event.value)) {
      const auto parsed = providers::parse_canonical_name(tool->name);
      // A name that does not parse as canonical is skipped: no intent and no record.
      if (!parsed) continue;
      // Anything neither Tool nor Workflow counts as a helper call.
      const char* kind = parsed->first == providers::NativeActionKind::Tool       ? "tool_call"
                         : parsed->first == providers::NativeActionKind::Workflow ? "workflow_call"
                                                                                  : "helper_call";
      // The record copies the arguments before they are moved into the payload; swapping these
      // steps would leave the record empty.
      session::NativeToolCallRecord record{tool->id, tool->name, std::string(parsed->second), kind,
                                           tool->arguments, std::move(tool->thought_signature)};
      Json payload = Json::object();
      payload["type"] = record.canonical_name;
      payload["args"] = std::move(tool->arguments);
      push_intent(engine, kind, std::move(payload));
      Result<bool> go_on = co_await run_batch(engine, call);
      if (!go_on) co_return std::unexpected(std::move(go_on).error());
      if (!*go_on) co_return Result<void>();
      // A call whose batch fails or hard-stops is never recorded.
      call.records.push_back(std::move(record));
    }
  }
}

// The native results of the pass's calls, recorded on the last turn.
void record_native_results(Engine& engine, const Call& call) {
  // The results are copied out of their cell first, so the two locks are never held together.
  std::vector<TurnResult> results =
      engine.turn_results->with([](std::vector<TurnResult>& held) { return held; });
  engine.session->with([&](session::SessionState& state) {
    // With no turns, nothing is recorded.
    if (state.turns.empty()) return;
    for (TurnResult& result : results) {
      std::string_view name = result.name;
      std::string kind = "tool_call";
      // The prefix is cut from the name and chooses the kind: "workflow:summarize" gives name
      // "summarize" and kind workflow_call. A name with neither prefix stays whole as a tool_call.
      if (name.starts_with("workflow:")) {
        name.remove_prefix(9);
        kind = "workflow_call";
      } else if (name.starts_with("helper:")) {
        name.remove_prefix(7);
        kind = "helper_call";
      }
      // Read again on each iteration, so each match sees the results pushed by earlier iterations.
      const std::vector<session::NativeToolResult> recorded =
          state.turns.back().native_tool_results.value_or(
              std::vector<session::NativeToolResult>{});
      state.push_native_tool_result(session::match_native_tool_result(
          call.records, recorded, std::move(kind), std::string(name),
          std::move(result.arguments), std::move(result.result)));
    }
  });
}

}  // namespace

asio::awaitable<Result<void>> Engine::run_loop(RunLoop& loop) {
  for (;;) {
    // Passes count from 1, and every pass, a retry included, starts with clean turn state.
    ++loop.pass;
    reset_turn_state();

    const std::optional<std::string> helper =
        active_helpers->with([](std::optional<std::vector<std::string>>& helpers) {
          return helpers && !helpers->empty() ? std::optional<std::string>(helpers->front())
                                              : std::nullopt;
        });
    // A helper pass makes no model call; it queues a helper_call with the run's input as
    // user_text, or "" when the input is missing or not a string. A hard stop ends the run with
    // success; actions push their results as a new turn.
    if (helper) {
      Json args = Json::object();
      args["user_text"] = loop.input && loop.input->is_string() ? *loop.input : Json("");
      Json payload = Json::object();
      payload["type"] = *helper;
      payload["args"] = std::move(args);
      push_intent(*this, "helper_call", std::move(payload));
      Result<IntentBatchOutcome> outcome = co_await process_intents();
      if (!outcome) co_return std::unexpected(std::move(outcome).error());
      if (outcome->hard_stop) co_return Result<void>();
      if (outcome->actions) push_result_turn(*this);
      continue;
    }

    // ---- the provider call ----
    if (loop.pass == 1) {
      Result<Next> next = co_await llm_start(*this, loop);
      if (!next) co_return std::unexpected(std::move(next).error());
      if (*next == Next::NextPass) continue;
    }

    Call call;
    // Block mode passes the injected context to the message builder; native mode leaves it out.
    call.native = tool_protocol_of(ir_) == "native";
    std::vector<session::ChatMessage> messages;
    if (call.native) {
      messages = session->with([](session::SessionState& state) {
        return session::build_native_provider_messages(state);
      });
    } else {
      const std::optional<std::string> injected = injected_context();
      messages = session->with([&](session::SessionState& state) {
        return session::build_provider_messages(state, injected);
      });
    }
    loop.span.mark("built provider messages");

    std::optional<Json> options = loop.provider_config;
    // Native mode adds the tool declarations and output schema to the provider config.
    if (call.native) options = native_call_options(loop.provider_config, loop.provider_id,
                                                   native_tools());

    // Looked up by provider_id, which an override may have changed; a missing driver fails the run
    // with NoDriver.
    ModelDriverPtr driver = drivers->with([&](DriverTable& table) {
      const auto found = table.find(loop.provider_id);
      return found == table.end() ? nullptr : found->second;
    });
    if (!driver) co_return std::unexpected(EngineError::NoDriver{});

    std::expected<providers::DriverEventStream, std::string> opened;
    {
      // Copies, because stream_generate takes its arguments by value and later passes still need
      // the loop's values.
      std::string model = loop.model_name;
      std::optional<Json> headers = loop.headers;
      std::optional<std::string> api_key = loop.api_key;
      opened = co_await driver->stream_generate(std::move(model), std::move(messages),
                                                std::move(options), std::move(headers),
                                                std::move(api_key));
    }
    loop.span.mark("provider stream_generate returned stream");
    if (!opened) {
      // The driver is released before the failure hooks run.
      driver.reset();
      Result<Next> next = co_await provider_failure(*this, loop, std::move(opened).error());
      if (!next) co_return std::unexpected(std::move(next).error());
      if (*next == Next::EndLoop) co_return Result<void>();
      continue;
    }
    // A stream was opened, so the forced restart limit starts over.
    reset_force_start_count();

    // ---- the stream ----
    {
      // A stream or batch error ends the run; run_batch has already saved the text in the batch
      // case.
      Result<void> consumed = co_await consume_stream(*this, call, *opened);
      if (!consumed) co_return consumed;
    }
    // The response is complete or abandoned; its connection goes now.
    opened = providers::DriverEventStream();
    driver.reset();

    // ---- the end of the turn ----
    loop.span.mark("provider stream drained");
    // The pass number less one, so the first pass gives 0.
    session::TurnMetadata metadata{loop.pass - 1, call.usage, call.finish, loop.model_name};
    // Only block mode lends the turn text, and it does so before finish(); native mode leaves
    // lent_turn_text empty.
    if (!call.native) call.lent_turn_text = lend_turn_text(*this);
    orchestrator->with([](protocol::Orchestrator& parser) { parser.finish(); });
    {
      // This batch runs the intents that closing the parser queued.
      Result<IntentBatchOutcome> outcome = co_await process_intents();
      if (!outcome) {
        commit_turn_text(*this, call.lent_turn_text);
        co_return std::unexpected(std::move(outcome).error());
      }
      // A hard stop here does not return at once: the llm_end hook still runs and the response is
      // still recorded; the exit rule acts on it.
      if (outcome->hard_stop) call.stop = true;
      if (outcome->actions) call.actions = true;
    }

    // The hook's answer is not read; its context names the agent by ir_.name.
    if (MiddlewareCallbackPtr callback = middleware_callback()) {
      // Built only for a callback: the response copies the turn's structured output.
      std::optional<std::string> system_prompt =
          session->with([](session::SessionState& state) { return state.system_prompt; });
      session::EventContext context =
          event_context(ir_.name, std::nullopt, std::move(system_prompt));
      Json response = llm_end_response(structured_output(), metadata);
      session::MiddlewareEvent event{
          session::LlmEndPayload{std::move(response), std::move(context)}};
      co_await dispatch_middleware_event(std::move(event), std::move(callback));
    }
    loop.span.mark("llm_end middleware complete");

    // The turn text is taken rather than copied: nothing reads it before the next pass empties
    // it. Block mode needs no more of it than whether it is blank, and makes the response of it
    // in place (or finds it in the structured output); native mode reads it again below.
    std::string answer;
    std::optional<std::string> model_response;
    if (call.lent_turn_text) {
      // Only block mode looks for a response in the structured output first.
      model_response = response_from_structured_output(*this, *call.lent_turn_text);
    }
    if (!model_response) {
      // Native mode copies the answer, because the code below still needs it; block mode moves it.
      answer = take_turn_text(*this, call.lent_turn_text);
      if (!answer.empty()) {
        model_response =
            response_text_for_mode(ir_, call.native ? std::string(answer) : std::move(answer));
      }
    }
    // A response found in the structured output came from a text that is not blank.
    const bool blank_answer = !model_response || text::trim(*model_response).empty();
    if (model_response) {
      session->with([&](session::SessionState& state) {
        state.set_last_model_response(std::move(*model_response));
      });
    }

    // In native mode, plain text with no terminal intent becomes a response intent. With an output
    // schema, ` {"a":1} ` is trimmed, parses, and goes as response_schema
    // {"type":"Output","response":{"a":1}}; text that does not parse goes as response_text.
    if (call.native && !answer.empty() &&
        !terminal_intent_seen->with([](bool& seen) { return seen; })) {
      std::optional<Json> structured;
      if (ir_.output) {
        if (auto parsed = json::parse(text::trim(answer))) structured = std::move(*parsed);
      }
      if (structured) {
        push_intent(*this, "response_schema", wrap_structured_output(std::move(*structured)));
      } else {
        Json payload = Json::object();
        payload["text"] = answer;
        push_intent(*this, "response_text", std::move(payload));
      }
      Result<IntentBatchOutcome> outcome = co_await process_intents();
      // The text is saved as the last response before the error goes up.
      if (!outcome) {
        std::string response = response_text_for_mode(ir_, answer);
        session->with([&](session::SessionState& state) {
          state.set_last_model_response(std::move(response));
        });
        co_return std::unexpected(std::move(outcome).error());
      }
      if (outcome->actions) call.actions = true;
      // This hard stop ends the run before the native turn and the run metadata are recorded.
      if (outcome->hard_stop) co_return Result<void>();
    }

    if (call.native) {
      // The last turn is marked native; only a call with tool calls adds an assistant turn holding
      // the text and the calls.
      session->with([&](session::SessionState& state) {
        if (state.turns.empty()) return;
        state.turns.back().protocol = "native";
        if (!call.records.empty()) {
          session::NativeAssistantTurn assistant;
          if (!answer.empty()) assistant.text_content = answer;
          assistant.tool_calls = call.records;
          state.set_native_assistant_turn(std::move(assistant));
        }
      });
    }

    const bool terminal = terminal_intent_seen->with([](bool& seen) { return seen; });
    const bool responded = response_intent_seen->with([](bool& seen) { return seen; });
    // An empty completion repeats the pass after 250 ms without recording the turn's metadata. A
    // failed sleep throws operation_aborted. Once the retries are used up, it falls through like
    // any other completion.
    if (completion_is_empty(blank_answer, call.actions, terminal, responded, call.finish)) {
      if (loop.empty_retries < kMaxEmptyRetries) {
        ++loop.empty_retries;
        if (!co_await runtime::sleep_for(kEmptyRetryDelay)) {
          throw std::system_error(asio::error::operation_aborted);
        }
        continue;
      }
    } else {
      loop.empty_retries = 0;
    }

    // Metadata is recorded for each completed pass that is not retried.
    run_metadata->with(
        [&](session::RunMetadata& run) { run.record_turn(std::move(metadata)); });

    // ---- the exit rule ----
    if (call.stop) co_return Result<void>();
    // A call with no actions ends the run; an empty last response is given a placeholder chosen by
    // the finish reason.
    if (!call.actions) {
      session->with([&](session::SessionState& state) {
        if (!state.turns.empty() && state.turns.back().model_response.empty()) {
          state.set_last_model_response(no_response_placeholder(call.finish));
        }
      });
      co_return Result<void>();
    }
    // With actions the loop goes on: block mode pushes the rendered results as the next input,
    // while native mode records them on the last turn and then adds an empty turn.
    if (!call.native) {
      push_result_turn(*this);
    } else {
      record_native_results(*this, call);
      session->with([](session::SessionState& state) { state.push_turn(""); });
    }
  }
}

}  // namespace tolvane::engine
