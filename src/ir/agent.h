#pragma once
// The root of the IR: one agent with its model configurations, declarations, tools, workflows,
// helpers, components, custom intents and named types. The whole IR text is one AgentIR.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ir/component.h"
#include "ir/helper.h"
#include "ir/model_config.h"
#include "ir/reader.h"
#include "ir/tool.h"
#include "ir/type_decl.h"
#include "json/value.h"

namespace tolvane::ir {

struct AgentIR {
  std::string name;
  std::vector<ModelConfigBlockIR> modelConfig;
  std::optional<Json> input;  // schemas, unparsed
  std::optional<Json> output;
  std::optional<Json> context;
  std::vector<ToolIR> tools;
  std::vector<WorkflowIR> workflows;
  std::vector<HelperIR> helpers;
  std::vector<ComponentIR> components;
  std::optional<Map<TypeDeclIR>> types;
  std::optional<Map<Json>> helperToolGrants;  // helper name -> "all" or a list of tool names
  std::optional<Map<std::string>> helperHandoff;  // helper name -> "user" or "thenContinue"
  std::vector<Json> tests;
  std::optional<Json> lifecycle;
  std::optional<std::vector<CustomIntentIR>> customIntents;

  // Reads the whole IR text: one AgentIR in either form, white space around it. The error text
  // ends with " at line {} column {}".
  static std::expected<AgentIR, std::string> from_json_text(std::string_view text);
};

template <>
struct RecordTraits<AgentIR> {
  static constexpr std::string_view expecting = "struct AgentIR";
  static constexpr auto fields = std::tuple{
      required("name", &AgentIR::name),
      defaulted("modelConfig", &AgentIR::modelConfig),
      defaulted("input", &AgentIR::input),
      defaulted("output", &AgentIR::output),
      defaulted("context", &AgentIR::context),
      defaulted("tools", &AgentIR::tools),
      defaulted("workflows", &AgentIR::workflows),
      defaulted("helpers", &AgentIR::helpers),
      defaulted("components", &AgentIR::components),
      defaulted("types", &AgentIR::types),
      defaulted("helperToolGrants", &AgentIR::helperToolGrants),
      defaulted("helperHandoff", &AgentIR::helperHandoff),
      defaulted("tests", &AgentIR::tests),
      defaulted("lifecycle", &AgentIR::lifecycle),
      defaulted("customIntents", &AgentIR::customIntents)};
};

}  // namespace tolvane::ir
