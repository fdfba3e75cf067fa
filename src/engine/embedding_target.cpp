// The model, driver and options that Python's embedding calls use.
#include <utility>

#include "base/try.h"
#include "engine/engine.h"
#include "eval/evaluator.h"

namespace tolvane::engine {

Result<EmbeddingTarget> Engine::embedding_target() {
  const auto missing = [](std::string message) {
    return std::unexpected(EngineError::MissingConfig{std::move(message)});
  };
  if (state_->ir.modelConfig.empty()) return missing(std::string(kNoModelConfig));
  const std::optional<ir::ModelConfigIR>& config = state_->ir.modelConfig.front().defaultConfig;
  if (!config) return missing(std::string(kNoDefaultConfig));
  if (!config->embedding) return missing("No embedding model configured");

  const eval::Evaluator evaluator(state_->ir);
  eval::Scope scope;
  // Only "context": the embedding configuration does not see "ctx".
  state_->context->with([&](std::optional<Json>& value) {
    if (value) scope.insert_or_assign("context", *value);
  });
  const Json evaluated = TRY(evaluator.evaluate_model_config(*config->embedding, scope));

  std::string provider;
  const auto provider_member = evaluated.find("provider");
  if (provider_member != evaluated.end() && provider_member->is_string()) {
    provider = provider_member->get<std::string>();
  } else if (evaluated.contains("ref")) {
    provider = "gemini";
  } else {
    return missing("embedding provider type not found in config");
  }
  if (provider == "custom") {
    const auto id = evaluated.find("id");
    if (id != evaluated.end() && id->is_string()) provider = id->get<std::string>();
  }
  const auto model_name = evaluated.find("modelName");
  if (model_name == evaluated.end() || !model_name->is_string()) {
    return missing("modelName is required for embedding");
  }

  EmbeddingTarget target;
  target.model_name = model_name->get<std::string>();
  if (const auto options = evaluated.find("config"); options != evaluated.end()) {
    target.options = *options;
  }
  const bool found = state_->drivers->with([&](DriverTable& table) {
    const auto entry = table.find(provider);
    if (entry == table.end()) return false;
    target.driver = entry->second;
    return true;
  });
  if (!found) return std::unexpected(EngineError::NoDriver{});
  return target;
}

}  // namespace tolvane::engine
