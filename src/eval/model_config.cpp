// Model configurations turned into the plain object the engine reads: provider, address, model
// name and the evaluated provider settings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/try.h"
#include "eval/evaluator.h"

namespace tolvane::eval {
namespace {

using Provider = ir::ModelProviderIR;

// The base addresses of the providers' public APIs.
constexpr std::string_view kGeminiUrl = "https://generativelanguage.googleapis.com/v1beta";
constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1";
constexpr std::string_view kGroqUrl = "https://api.groq.com/openai/v1";

// Prefixes the reader's message when a provider's raw config cannot be read as an expression node.
constexpr std::string_view kConfigParseError = "Config parse error: ";

// The head shared by the three fixed providers: the provider name, that provider's base address
// and the model name. The custom provider builds its own head with an id and its own url.
Json provider_head(std::string_view provider, std::string_view url, const std::string& model_name) {
  Json object = Json::object();
  object["provider"] = std::string(provider);
  object["url"] = std::string(url);
  object["modelName"] = model_name;
  return object;
}

}  // namespace

Result<Json> Evaluator::evaluate_model_config(const ir::ModelProviderIR& provider, Scope& scope) const {
  // The settings are an expression; a configuration that names variables the scope lacks gets
  // their names as text on a second, forgiving pass.
  auto add_config = [&](Json object, const std::optional<Json>& raw) -> Result<Json> {
    // A provider without config yields the head alone, with no "config" key.
    if (!raw) return object;
    // The config is kept raw in the IR and is read into a node again on every call.
    auto node = ir::ExpressionIR::from_value(*raw);
    if (!node) {
      return std::unexpected(EngineError::Evaluation{std::string(kConfigParseError) + node.error().to_string()});
    }
    Result<Json> value = evaluate(*node, scope);
    // Only an unknown variable starts the second pass. Any other error, and any error from the
    // second pass, is returned through TRY below.
    if (!value && value.error().get_if<EngineError::VariableNotFound>() != nullptr) {
      value = evaluate_config_value(*node, scope);
    }
    object["config"] = TRY(std::move(value));
    return object;
  };

  struct Visitor {
    decltype(add_config)& with_config;
    Result<Json> operator()(const Provider::Gemini& p) const {
      return with_config(provider_head("gemini", kGeminiUrl, p.modelName), p.config);
    }
    Result<Json> operator()(const Provider::OpenAI& p) const {
      return with_config(provider_head("openai", kOpenAiUrl, p.modelName), p.config);
    }
    Result<Json> operator()(const Provider::Groq& p) const {
      return with_config(provider_head("groq", kGroqUrl, p.modelName), p.config);
    }
    Result<Json> operator()(const Provider::Custom& p) const {
      Json object = Json::object();
      object["provider"] = "custom";
      object["id"] = p.id;
      object["url"] = p.url;
      object["modelName"] = p.modelName;
      return with_config(std::move(object), p.config);
    }
    // A model reference yields only {"ref": name} and evaluates nothing.
    Result<Json> operator()(const Provider::ModelRef& p) const {
      Json object = Json::object();
      object["ref"] = p.name;
      return object;
    }
  };
  return std::visit(Visitor{add_config}, provider.variant);
}

// Only the record's model provider is used here.
Result<Json> Evaluator::evaluate_model_config_entry(const ir::ModelConfigIR& config, Scope& scope) const {
  return evaluate_model_config(config.model, scope);
}

Result<Json> Evaluator::evaluate_config_value(const ir::ExpressionIR& node, Scope& scope) const {
  // Counts a nesting level as evaluate does, so a deeply nested config hits the same limit instead
  // of exhausting the stack.
  const Nesting nesting = TRY(nest());
  // A bare variable reference yields its own value field and never consults the scope, so it
  // cannot fail.
  if (const auto* ref = std::get_if<ir::expr::VarRef>(&node.node)) return ref->value;
  if (const auto* object = std::get_if<ir::expr::Object>(&node.node)) {
    Json value = Json::object();
    for (const auto& [key, member] : object->value) value[key] = TRY(evaluate_config_value(member, scope));
    return value;
  }
  if (const auto* array = std::get_if<ir::expr::Array>(&node.node)) {
    Json value = Json::array();
    for (const ir::ExpressionIR& element : array->value) value.push_back(TRY(evaluate_config_value(element, scope)));
    return value;
  }
  // Any other kind goes to ordinary evaluation, so the substitution does not reach inside it, for
  // example a call whose argument is an unknown variable.
  return evaluate(node, scope);
}

}  // namespace tolvane::eval
