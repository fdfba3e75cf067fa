#pragma once
// Helper agents and workflows. A helper runs as an engine of its own built from this record; a
// workflow is a named body of statements that the evaluator runs when the model calls it.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ir/expression.h"
#include "ir/model_config.h"
#include "ir/reader.h"
#include "ir/tool.h"
#include "json/value.h"

namespace tolvane::ir {

struct WorkflowIR {
  std::string flowName;
  Json flowParams;  // parameter name -> property declaration; null when absent
  Json returns;
  std::optional<std::string> description;
  std::vector<ExpressionIR> body;
  std::vector<ToolIR> tools;
  std::vector<Json> examples;
};

struct HelperIR {
  std::string name;
  std::optional<std::string> description;
  std::vector<ModelConfigBlockIR> modelConfig;
  std::optional<Json> input;  // schema entries of the helper's input, output and context
  std::optional<Json> output;
  std::optional<Json> context;
  std::vector<ToolIR> tools;
  std::vector<WorkflowIR> workflows;
  std::optional<std::vector<CustomIntentIR>> customIntents;
  std::vector<Json> examples;
};

template <>
struct RecordTraits<WorkflowIR> {
  static constexpr std::string_view expecting = "struct WorkflowIR";
  static constexpr auto fields = std::tuple{
      required("flowName", &WorkflowIR::flowName), defaulted("flowParams", &WorkflowIR::flowParams),
      required("returns", &WorkflowIR::returns), optional("description", &WorkflowIR::description),
      defaulted("body", &WorkflowIR::body), defaulted("tools", &WorkflowIR::tools),
      defaulted("examples", &WorkflowIR::examples)};
};

template <>
struct RecordTraits<HelperIR> {
  static constexpr std::string_view expecting = "struct HelperIR";
  static constexpr auto fields = std::tuple{
      required("name", &HelperIR::name), optional("description", &HelperIR::description),
      defaulted("modelConfig", &HelperIR::modelConfig), defaulted("input", &HelperIR::input),
      defaulted("output", &HelperIR::output), defaulted("context", &HelperIR::context),
      defaulted("tools", &HelperIR::tools), defaulted("workflows", &HelperIR::workflows),
      defaulted("customIntents", &HelperIR::customIntents), defaulted("examples", &HelperIR::examples)};
};

}  // namespace tolvane::ir
