#pragma once
// The pure pieces of a run: the model configuration a run resolves, the options of a model call
// with the native declarations, and the forms of a turn's structured output.
#include <optional>
#include <string>
#include <string_view>

#include "eval/evaluator.h"
#include "eval/scope.h"
#include "ir/agent.h"
#include "ir/error.h"
#include "json/value.h"
#include "providers/native_registry.h"
#include "session/session_state.h"
#include "session/usage.h"

namespace tolvane::engine {

struct InputTurn;

// What a run needs of its default model configuration for every model call.
struct ResolvedModelConfig {
  std::string provider_text;        // the provider kind as the configuration names it
  std::string provider_id;          // the driver table key
  std::string model_name;
  std::optional<Json> config;       // the options of the provider calls; none without "config"
  Json evaluated;                   // the whole evaluated configuration object
};

// Evaluates the first block's default configuration against the scope and reduces it. Fails with
// "No model config", "No default config", the evaluator's error, "model provider type not found
// in config" or "modelName not found in model config".
Result<ResolvedModelConfig> resolve_model_config(const ir::AgentIR& ir,
                                                 const eval::Evaluator& evaluator,
                                                 eval::Scope& scope);

// The option keys the drivers take out and send in their provider's own request fields.
inline constexpr const char* kNativeToolsKey = "tolvane_native_tools";
inline constexpr const char* kNativeOutputSchemaKey = "tolvane_native_output_schema";

// The options of a native-mode call: a copy of the provider configuration (an empty object
// without one) with the declarations in the provider's form. "gemini" gets its tools and its
// output format; "openai", "groq" and "custom" the tools when there are any, else the output
// format; any other id nothing. A configuration that is not an object cannot carry the keys and
// goes unchanged.
Json native_call_options(const std::optional<Json>& provider_config,
                         const std::string& provider_id,
                         const providers::NativeToolRegistry& registry);

// A structured value in the {"type": variant, "response": value} form of a "response_schema"
// intent. A value already in that form comes back unchanged; an object's string "__variant"
// names the variant (default "Output") and leaves the object.
Json wrap_structured_output(Json value);

// The answer a failed turn keeps in the session, such as "(request error: {error})": it goes
// with every later request of the conversation, so at most the first 1 KiB of the error is kept
// (cut between characters and marked "…"); an HTML error page would cost thousands of tokens a
// call. The caller's exception carries the whole text.
std::string failed_turn_note(std::string_view opener, std::string_view error);

// The texts of the ValueError a run gets when it has nothing to send: on Gemini an input with no
// text or parts; on every provider a run without input whose session leaves nothing to answer.
inline constexpr const char* kGeminiNeedsInput =
    "Gemini needs a non-empty input: the run's input has no text or parts to send";
inline constexpr const char* kGeminiNothingToAnswer =
    "Gemini needs a non-empty input: a run without input found nothing in the session to answer";
inline constexpr const char* kNothingToAnswer =
    "Nothing to answer: a run without input found nothing in the session to answer";

// The text a run without input is refused with on the provider.
const char* nothing_to_answer_text(std::string_view provider_id);

// Whether a request to the provider built from `session` would have nothing for the model to
// answer: no user message or tool results after the last answer (a request without a user
// message, or one ending with the model's own answer). Gemini's contents count, which hold no
// empty text.
bool has_nothing_to_answer(const session::SessionState& session, std::string_view provider_id,
                           bool native);

// Adds the run's input to the session as a new turn.
void push_input_turn(session::SessionState& session, const InputTurn& input);

// The `llm_end` response: the turn's structured output with the call's metadata beside it (an
// object gets a "metadata" member; a string becomes {"text"}, anything else {"value"}).
Json llm_end_response(Json structured_output, const session::TurnMetadata& metadata);

}  // namespace tolvane::engine
