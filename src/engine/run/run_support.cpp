/*
 * Helpers for the turn loop: resolving the agent's default model config into provider, id and
 * model name, and shaping native call options. They also wrap structured output for hooks and
 * intents, judge whether a session leaves the model anything to answer, add the input turn again,
 * and build a capped note for a failed turn. None keeps state; each reads its arguments and
 * returns a value, except push_input_turn, which changes the session it is given.
 */
#include "engine/run/run_support.h"

#include <utility>

#include "base/try.h"
#include "engine/state.h"
#include "json/access.h"
#include "json/equal.h"
#include "providers/gemini_contents.h"
#include "session/provider_messages.h"
#include "text/utf8.h"

namespace tolvane::engine {
namespace {

// The error is cut to the prefix text::utf8_prefix keeps for this limit.
constexpr std::size_t kFailedTurnNoteLimit = 1024;
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // "…"

}  // namespace

Result<ResolvedModelConfig> resolve_model_config(const ir::AgentIR& ir,
                                                 const eval::Evaluator& evaluator,
                                                 eval::Scope& scope) {
  // TRY returns early with the error when the agent has no default model config.
  const ir::ModelConfigIR* config = TRY(default_model_config(ir));
  Result<Json> evaluated = evaluator.evaluate_model_config(config->model, scope);
  if (!evaluated) return std::unexpected(std::move(evaluated).error());

  ResolvedModelConfig out;
  // The provider comes from "type", then "provider"; a bare "ref" means gemini. For example,
  // {"ref":"m"} gives provider gemini and model name "m".
  if (const std::string* type = json::string_member(*evaluated, "type")) {
    out.provider_text = *type;
  } else if (const std::string* provider = json::string_member(*evaluated, "provider")) {
    out.provider_text = *provider;
  } else if (json::member(*evaluated, "ref") != nullptr) {
    out.provider_text = "gemini";
  } else {
    return missing_config("model provider type not found in config");
  }

  out.provider_id = out.provider_text;
  // Only a custom provider takes its id from "id", falling back to "custom"; any other provider's
  // id is its name.
  if (out.provider_text == "custom") {
    const std::string* id = json::string_member(*evaluated, "id");
    out.provider_id = id != nullptr ? *id : "custom";
  }

  if (const std::string* name = json::string_member(*evaluated, "modelName")) {
    out.model_name = *name;
  } else if (const std::string* ref = json::string_member(*evaluated, "ref")) {
    out.model_name = *ref;
  } else {
    return missing_config("modelName not found in model config");
  }

  if (const Json* options = json::member(*evaluated, "config")) out.config = *options;
  out.evaluated = std::move(*evaluated);
  return out;
}

Json native_call_options(const std::optional<Json>& provider_config,
                         const std::string& provider_id,
                         const providers::NativeToolRegistry& registry) {
  Json options = provider_config ? *provider_config : Json::object();
  // A config that is not an object goes back unchanged, without tools.
  if (!options.is_object()) return options;
  if (provider_id == "gemini") {
    std::vector<Json> tools = registry.gemini_tools();
    if (!tools.empty()) options[kNativeToolsKey] = Json(std::move(tools));
    if (std::optional<Json> format = providers::gemini_response_format(registry.output_schema)) {
      options[kNativeOutputSchemaKey] = std::move(*format);
    }
  } else if (provider_id == "openai" || provider_id == "groq" || provider_id == "custom") {
    std::vector<Json> tools = registry.openai_tools();
    if (!tools.empty()) {
      options[kNativeToolsKey] = Json(std::move(tools));
    } else if (std::optional<Json> format =
                   providers::openai_response_format(registry.output_schema)) {
      options[kNativeOutputSchemaKey] = std::move(*format);
    }
  }
  return options;
}

Json wrap_structured_output(Json value) {
  // Output already shaped as a string "type" plus "response" is returned as it is.
  if (value.is_object() && json::string_member(value, "type") != nullptr &&
      json::member(value, "response") != nullptr) {
    return value;
  }
  std::string variant = "Output";
  if (value.is_object()) {
    // {"__variant":"A","x":1} becomes {"type":"A","response":{"x":1}}.
    if (const std::string* named = json::string_member(value, "__variant")) variant = *named;
    json::swap_remove(value, "__variant");
  }
  Json wrapped = Json::object();
  wrapped["type"] = std::move(variant);
  wrapped["response"] = std::move(value);
  return wrapped;
}

Json llm_end_response(Json structured_output, const session::TurnMetadata& metadata) {
  Json meta = metadata.to_json_value();
  // Object output gets the metadata added in place; a string goes under "text", anything else
  // under "value".
  if (structured_output.is_object()) {
    structured_output["metadata"] = std::move(meta);
    return structured_output;
  }
  Json response = Json::object();
  if (structured_output.is_string()) {
    response["text"] = std::move(structured_output);
  } else {
    response["value"] = std::move(structured_output);
  }
  response["metadata"] = std::move(meta);
  return response;
}

const char* nothing_to_answer_text(std::string_view provider_id) {
  return provider_id == "gemini" ? kGeminiNothingToAnswer : kNothingToAnswer;
}

bool has_nothing_to_answer(const session::SessionState& session, std::string_view provider_id,
                           bool native) {
  // The injected context is left out: it never is what the model answers.
  const std::vector<session::ChatMessage> messages =
      native ? session::build_native_provider_messages(session)
             : session::build_provider_messages(session, std::nullopt);
  // Gemini is judged by the role of its last converted content; other providers by the last
  // message that is not a system message.
  if (provider_id == "gemini") {
    const Json contents = providers::gemini_contents(messages);
    if (contents.empty()) return true;
    const std::string* role = json::string_member(contents.back(), "role");
    return role == nullptr || *role != "user";
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == session::ChatRole::System) continue;
    // There is something to answer only after a user or tool message; with no messages there is
    // nothing.
    return it->role != session::ChatRole::User && it->role != session::ChatRole::Tool;
  }
  return true;
}

void push_input_turn(session::SessionState& session, const InputTurn& input) {
  if (input.parts) {
    session.push_turn_with_parts(input.text, *input.parts);
  } else {
    session.push_turn(input.text);
  }
}

std::string failed_turn_note(std::string_view opener, std::string_view error) {
  const std::string_view kept = text::utf8_prefix(error, kFailedTurnNoteLimit);
  std::string note;
  note.reserve(opener.size() + kept.size() + kCutMark.size() + 1);
  note.append(opener).append(kept);
  // The cut mark appears only when the error was shortened; ')' always closes the note.
  if (kept.size() < error.size()) note += kCutMark;
  note += ')';
  return note;
}

}  // namespace tolvane::engine
