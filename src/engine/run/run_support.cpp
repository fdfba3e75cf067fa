#include "engine/run/run_support.h"

#include <utility>

#include "engine/state.h"
#include "json/equal.h"

namespace tolvane::engine {
namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::unexpected<EngineError> missing(std::string_view message) {
  return std::unexpected(EngineError(EngineError::MissingConfig{std::string(message)}));
}

}  // namespace

Result<ResolvedModelConfig> resolve_model_config(const ir::AgentIR& ir,
                                                 const eval::Evaluator& evaluator,
                                                 eval::Scope& scope) {
  if (ir.modelConfig.empty()) return missing(kNoModelConfig);
  const std::optional<ir::ModelConfigIR>& config = ir.modelConfig.front().defaultConfig;
  if (!config) return missing(kNoDefaultConfig);
  Result<Json> evaluated = evaluator.evaluate_model_config(config->model, scope);
  if (!evaluated) return std::unexpected(std::move(evaluated).error());

  ResolvedModelConfig out;
  if (const std::string* type = text_member(*evaluated, "type")) {
    out.provider_text = *type;
  } else if (const std::string* provider = text_member(*evaluated, "provider")) {
    out.provider_text = *provider;
  } else if (member(*evaluated, "ref") != nullptr) {
    out.provider_text = "gemini";
  } else {
    return missing("model provider type not found in config");
  }

  out.provider_id = out.provider_text;
  if (out.provider_text == "custom") {
    const std::string* id = text_member(*evaluated, "id");
    out.provider_id = id != nullptr ? *id : "custom";
  }

  if (const std::string* name = text_member(*evaluated, "modelName")) {
    out.model_name = *name;
  } else if (const std::string* ref = text_member(*evaluated, "ref")) {
    out.model_name = *ref;
  } else {
    return missing("modelName not found in model config");
  }

  if (const Json* options = member(*evaluated, "config")) out.config = *options;
  out.evaluated = std::move(*evaluated);
  return out;
}

Json native_call_options(const std::optional<Json>& provider_config,
                         const std::string& provider_id,
                         const providers::NativeToolRegistry& registry) {
  Json options = provider_config ? *provider_config : Json::object();
  if (!options.is_object()) return options;
  const auto as_array = [](std::vector<Json> items) {
    Json array = Json::array();
    for (Json& item : items) array.push_back(std::move(item));
    return array;
  };
  if (provider_id == "gemini") {
    std::vector<Json> tools = registry.gemini_tools();
    if (!tools.empty()) options[kNativeToolsKey] = as_array(std::move(tools));
    if (std::optional<Json> format = providers::gemini_response_format(registry.output_schema)) {
      options[kNativeOutputSchemaKey] = std::move(*format);
    }
  } else if (provider_id == "openai" || provider_id == "groq" || provider_id == "custom") {
    std::vector<Json> tools = registry.openai_tools();
    if (!tools.empty()) {
      options[kNativeToolsKey] = as_array(std::move(tools));
    } else if (std::optional<Json> format =
                   providers::openai_response_format(registry.output_schema)) {
      options[kNativeOutputSchemaKey] = std::move(*format);
    }
  }
  return options;
}

Json wrap_structured_output(Json value) {
  if (value.is_object() && text_member(value, "type") != nullptr &&
      member(value, "response") != nullptr) {
    return value;
  }
  std::string variant = "Output";
  if (value.is_object()) {
    if (const std::string* named = text_member(value, "__variant")) variant = *named;
    json::swap_remove(value, "__variant");
  }
  Json wrapped = Json::object();
  wrapped["type"] = std::move(variant);
  wrapped["response"] = std::move(value);
  return wrapped;
}

Json llm_end_response(Json structured_output, const session::TurnMetadata& metadata) {
  Json meta = metadata.to_json_value();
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

}  // namespace tolvane::engine
