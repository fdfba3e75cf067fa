// The system prompt and the context values shown beside it.
#include <map>
#include <utility>

#include "base/try.h"
#include "engine/state.h"
#include "engine/helper_view.h"
#include "engine/prompt/protocol_instructions.h"
#include "eval/evaluator.h"
#include "ir/expression.h"
#include "json/write.h"

namespace tolvane::engine {
namespace {

// Empty values are left out of the injected context; false and 0 are shown.
bool is_empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

Result<std::string> EngineState::build_system_prompt() {
  const eval::Evaluator evaluator(ir);
  eval::Scope scope;
  const Json bound = context->with(
      [](std::optional<Json>& value) { return value ? *value : Json::object(); });
  scope.insert_or_assign("context", bound);
  scope.insert_or_assign("ctx", bound);

  const ir::ModelConfigIR* config = TRY(default_model_config(ir));

  auto expression = ir::ExpressionIR::from_value(config->prompt);
  if (!expression) {
    return std::unexpected(
        EngineError::Evaluation{"Prompt parse error: " + expression.error().to_string()});
  }
  evaluator.clear_context_tracking();
  Json rendered = TRY(evaluator.render_prompt_text(*expression, scope));
  const std::vector<std::string> keys = evaluator.prompt_context_keys();
  prompt_context_keys->with([&](std::set<std::string>& stored) {
    stored = std::set<std::string>(keys.begin(), keys.end());
  });

  std::string prompt = rendered.is_string() ? rendered.get<std::string>() : std::string();
  if (tool_protocol_of(ir) == "block") {
    const std::string instructions = protocol_instructions(ir, !keys.empty());
    if (!instructions.empty()) prompt += "\n\n" + instructions;
  }
  return prompt;
}

Result<std::string> EngineState::generate_prompt(std::optional<std::string_view> helper) {
  if (!helper) return build_system_prompt();
  HelperAgentView view = TRY(helper_agent_ir(ir, *helper));
  // The helper's prompt is built by a state of its own, so nothing here changes.
  const std::shared_ptr<EngineState> temporary = EngineState::create(std::move(view.ir));
  std::optional<Json> copied = context->with([](std::optional<Json>& value) { return value; });
  if (copied) temporary->set_context(std::move(*copied));
  return temporary->generate_prompt();
}

Result<std::string> EngineState::store_system_prompt() {
  Result<std::string> prompt = generate_prompt();
  if (!prompt) return prompt;
  session->with([&](session::SessionState& held) { held.set_system_prompt(*prompt); });
  return prompt;
}

std::optional<std::string> EngineState::injected_context() {
  const std::optional<Json> current =
      context->with([](std::optional<Json>& value) { return value; });
  if (!current || !current->is_object()) return std::nullopt;
  // Sorted by key in byte order; the values are not copied.
  std::map<std::string_view, const Json*> entries;
  for (const auto& [key, value] : current->get_ref<const Json::object_t&>()) {
    entries.emplace(key, &value);
  }
  const std::set<std::string> referenced =
      prompt_context_keys->with([](std::set<std::string>& stored) { return stored; });

  std::string bindings;
  std::string others;
  for (const auto& [key, value] : entries) {
    if (is_empty_value(*value)) continue;
    const bool bound = referenced.contains(std::string(key));
    std::string& lines = bound ? bindings : others;
    if (!lines.empty()) lines += '\n';
    lines += bound ? "@@" + std::string(key) + " is " : std::string(key) + " = ";
    json::write_compact(lines, *value);
  }
  std::string injected;
  if (!bindings.empty()) injected = "[binding]\n" + bindings + "\n[/binding]";
  if (!others.empty()) {
    if (!injected.empty()) injected += "\n\n";
    injected += "[injected_context]\n" + others + "\n[/injected_context]";
  }
  if (injected.empty()) return std::nullopt;
  return injected;
}

}  // namespace tolvane::engine
