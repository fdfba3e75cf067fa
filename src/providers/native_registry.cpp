#include "providers/native_registry.h"

#include "providers/native_schema.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kOutputFormatName = "TolvaneOutput";
constexpr std::string_view kOutputMimeType = "application/json";

void declare(NativeToolRegistry& registry, session::CallKind kind, const std::string& declared_name,
             const std::optional<std::string>& description, Json parameters) {
  std::string name = std::string(session::native_prefix_word(kind)) + "_" + declared_name;
  NativeToolDef def{name, declared_name, description, std::move(parameters), kind};
  registry.tools.insert_or_assign(std::move(name), std::move(def));
}

std::string description_text(const NativeToolDef& def) { return def.description.value_or(""); }

}  // namespace

NativeToolRegistry NativeToolRegistry::build(const ir::AgentIR& ir, bool strict) {
  const ir::TypeTable* types = ir.types ? &*ir.types : nullptr;
  NativeToolRegistry registry;
  for (const ir::ToolIR& tool : ir.tools) {
    declare(registry, session::CallKind::Tool, tool.name, tool.description,
            properties_schema(tool.params, types, strict));
  }
  for (const ir::WorkflowIR& workflow : ir.workflows) {
    declare(registry, session::CallKind::Workflow, workflow.flowName, workflow.description,
            properties_schema(workflow.flowParams, types, strict));
  }
  for (const ir::HelperIR& helper : ir.helpers) {
    const Json* input = helper.input ? &*helper.input : nullptr;
    declare(registry, session::CallKind::Helper, helper.name, helper.description,
            helper_input_schema(input, types, strict));
  }
  if (ir.output) registry.output_schema = agent_output_schema(*ir.output, types, strict);
  return registry;
}

std::vector<Json> NativeToolRegistry::openai_tools() const {
  std::vector<Json> declarations;
  declarations.reserve(tools.size());
  for (const auto& [name, def] : tools) declarations.push_back(openai_tool_declaration(def));
  return declarations;
}

std::vector<Json> NativeToolRegistry::gemini_tools() const {
  // No declarations means no tool entry at all, never one with an empty declaration list.
  if (tools.empty()) return {};
  Json declarations = Json::array();
  for (const auto& [name, def] : tools) declarations.push_back(gemini_function_declaration(def));
  Json tool = Json::object();
  tool["functionDeclarations"] = std::move(declarations);
  return {std::move(tool)};
}

Json openai_tool_declaration(const NativeToolDef& def) {
  Json function = Json::object();
  function["name"] = def.name;
  function["description"] = description_text(def);
  function["parameters"] = def.parameters;
  // Strict whatever the registry was built with: the schemas are written for strict mode.
  function["strict"] = true;
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

Json gemini_function_declaration(const NativeToolDef& def) {
  Json out = Json::object();
  out["name"] = def.name;
  out["description"] = description_text(def);
  // Gemini's "parameters" takes its OpenAPI subset (one type word, text enums), which refuses
  // the nullable types of optional parameters and integer enums; this field takes JSON Schema.
  out["parametersJsonSchema"] = def.parameters;
  return out;
}

std::optional<Json> openai_response_format(const std::optional<Json>& output_schema) {
  if (!output_schema) return std::nullopt;
  Json format = Json::object();
  format["name"] = kOutputFormatName;
  format["schema"] = *output_schema;
  format["strict"] = true;
  Json out = Json::object();
  out["type"] = "json_schema";
  out["json_schema"] = std::move(format);
  return out;
}

std::optional<Json> gemini_response_format(const std::optional<Json>& output_schema) {
  if (!output_schema) return std::nullopt;
  Json out = Json::object();
  out["responseMimeType"] = kOutputMimeType;
  out["responseJsonSchema"] = *output_schema;
  return out;
}

std::optional<std::pair<session::CallKind, std::string_view>> parse_canonical_name(
    std::string_view name) {
  // Only the first "_" separates: a declared name may hold more of them, a kind word never does.
  const std::size_t cut = name.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view word = name.substr(0, cut);
  const std::string_view declared = name.substr(cut + 1);
  const std::optional<session::CallKind> kind = session::call_kind_of_prefix(word);
  if (!kind) return std::nullopt;
  return std::pair{*kind, declared};
}

}  // namespace tolvane::providers
