#pragma once
// The turn loop of one run: each pass resumes an active helper or makes one model call (the
// llm_start hook, the provider call and its failures, the stream read item by item with the
// intents run as they arrive, the end of the turn), then the exit rule decides whether another
// pass follows. Middleware answers may replace the model, the provider and its settings for the
// rest of the run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/execution/intent_batch.h"
#include "engine/run/run_scope.h"
#include "engine/run/run_support.h"
#include "engine/state.h"
#include "engine/timing_log.h"
#include "ir/error.h"
#include "json/value.h"
#include "providers/driver.h"
#include "session/middleware_answer.h"
#include "session/session_state.h"
#include "session/usage.h"

namespace tolvane::engine {

class TurnLoop {
 public:
  // `run` is what the run owns (its queue, its stop state); `input` is the run's input;
  // `answered_turn` the turn the run answers (the one it added for its input, or the last one
  // for a run without input), if it answers one itself.
  TurnLoop(RunScope& run, ResolvedModelConfig config, std::optional<Json> input,
           std::optional<InputTurn> answered_turn, const TimingLog& span);
  TurnLoop(const TurnLoop&) = delete;
  TurnLoop& operator=(const TurnLoop&) = delete;

  // Runs passes until the exit rule, a hard stop or a failure ends the loop.
  asio::awaitable<Result<void>> run();

 private:
  // How a step of a pass lets the loop go on.
  enum class Next {
    Continue,  // the step is done; the pass goes on
    NextPass,  // the pass ends; the next one follows at once
    EndLoop,   // the loop ends with success
  };

  // The state of one model call.
  struct Call {
    bool native = false;
    bool actions = false;
    bool stop = false;  // a batch asked for a hard stop
    session::TokenUsage usage;
    std::optional<session::FinishReason> finish;
    std::vector<session::NativeToolCallRecord> records;
    // Block mode: how many bytes of the orchestrator's answer, from its start, are the call's
    // text, held nowhere else; none before the first text, and none once the call's text went
    // to the turn text (`text_in_turn`) because something else was fed into the answer.
    std::optional<std::size_t> text_in_answer;
    bool text_in_turn = false;
    std::string answer;        // the answer text, where the end of the turn still needs it
    bool blank_answer = true;  // whether the recorded response is blank
  };

  asio::awaitable<Result<Next>> pass();
  asio::awaitable<Result<Next>> resume_helper(std::string helper);
  // The first pass's llm_start hook.
  asio::awaitable<Result<Next>> llm_start();
  session::MiddlewareEvent llm_start_event();
  void apply_overrides(const session::ProviderOverrides& overrides);

  // One model call, from the request to the exit rule.
  asio::awaitable<Result<Next>> call_model();
  // Opens the stream and reads it to its end or to a hard stop; the connection goes with it.
  asio::awaitable<Result<Next>> stream_answer(Call& call);
  // A provider call that failed with `error`: the intent handler, the error hook and its answer.
  asio::awaitable<Result<Next>> provider_failure(std::string error);
  asio::awaitable<Result<void>> consume_stream(Call& call, providers::DriverEventStream& stream);
  // One stream item that is not an error.
  asio::awaitable<Result<bool>> take_event(Call& call, providers::DriverEvent& event);
  // A piece of the answer's text: in block mode a pass of the orchestrator.
  void take_text(Call& call, std::string text);
  // A call the provider asked for through native tool calling, run at once.
  asio::awaitable<Result<bool>> take_tool_call(Call& call, providers::DriverEvent::ToolCall& tool);
  // One intent batch of a call. Yields whether the stream may go on being read.
  asio::awaitable<Result<bool>> run_batch(Call& call);
  // How the stream is read while `call` waits for more of it.
  providers::ReadPace read_pace(const Call& call) const;

  // The end of the turn: the last batch and the llm_end hook.
  asio::awaitable<Result<void>> end_turn(Call& call, const session::TurnMetadata& metadata);
  // The response recorded for the answer.
  void record_answer(Call& call);
  // In native mode, the answer as a response intent of its own.
  asio::awaitable<Result<Next>> native_answer(Call& call);
  // The native turn: its calls, if any, with their results.
  void record_native_turn(const Call& call);
  // Whether the empty completion is retried (after a pause).
  asio::awaitable<bool> retry_empty(const Call& call);
  Next exit_rule(const Call& call);

  asio::awaitable<Result<IntentBatchOutcome>> process_intents();
  void queue_intent(PendingIntent intent);
  // Stores the text streamed so far as the last turn's response; `in_answer` as the call's
  // `text_in_answer`.
  void commit_turn_text(std::optional<std::size_t> in_answer);

  RunScope& run_;
  EngineState& state_;
  const TimingLog& span_;
  // What the run resolved; the options of every call, the provider and the model may change.
  std::optional<Json> provider_config_;
  std::string model_name_;
  std::string provider_id_;
  const std::string provider_text_;
  const Json evaluated_;  // the evaluated configuration object
  const std::optional<Json> input_;
  const std::optional<InputTurn> answered_turn_;

  std::uint64_t pass_ = 0;
  std::uint64_t empty_retries_ = 0;
  std::optional<Json> headers_;
  std::optional<std::string> api_key_;
};

}  // namespace tolvane::engine
