// The model, driver and options that Python's embedding calls use.
#include <utility>

#include "base/try.h"
#include "engine/engine.h"
#include "eval/evaluator.h"
#include "json/access.h"

namespace tolvane::engine {

// Resolves the default model config's embedding section to a model name, options and a registered
// driver; each failure returns an error instead of a partial target.
Result<EmbeddingTarget> Engine::embedding_target() {
  const ir::ModelConfigIR* config = TRY(default_model_config(state_->ir));
  if (!config->embedding) return missing_config("No embedding model configured");

  const eval::Evaluator evaluator(state_->ir);
  eval::Scope scope;
  // Only "context": the embedding configuration does not see "ctx".
  state_->context->with([&](std::optional<Json>& value) {
    // With no context set, the scope stays empty and the config is evaluated without it.
    if (value) scope.insert_or_assign("context", *value);
  });
  const Json evaluated = TRY(evaluator.evaluate_model_config(*config->embedding, scope));

  std::string provider;
  if (const std::string* named = json::string_member(evaluated, "provider")) {
    provider = *named;
  } else if (json::member(evaluated, "ref") != nullptr) {
    provider = "gemini";
  } else {
    return missing_config("embedding provider type not found in config");
  }
  // For "custom", a string "id" member becomes the driver key; without one, "custom" itself is
  // looked up.
  if (provider == "custom") {
    if (const std::string* id = json::string_member(evaluated, "id")) provider = *id;
  }
  const std::string* model_name = json::string_member(evaluated, "modelName");
  if (model_name == nullptr) return missing_config("modelName is required for embedding");

  EmbeddingTarget target;
  target.model_name = *model_name;
  if (const Json* options = json::member(evaluated, "config")) target.options = *options;
  // The driver is copied out under the drivers lock; a provider with no registered driver yields
  // NoDriver.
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
