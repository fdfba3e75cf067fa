/*
 * Writes the per-kind sections of the protocol text. Each section starts with a line feed and its
 * heading, then gives one signature line per declared item through item_line, then example blocks
 * built by the examples module. Tools show up to three examples, workflows and helpers show only
 * the first item that has one, and each custom intent shows its own. Schemas are sorted by name,
 * and their example is taken from the output's "@examples" member.
 */
#include "engine/prompt/sections.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/prompt/examples.h"
#include "engine/prompt/signatures.h"
#include "json/access.h"

namespace tolvane::engine {
namespace {

// "- signature // description\n".
std::string item_line(const std::string& name, const std::string& params,
                      const std::optional<std::string>& description) {
  std::string line = "- " + signature_text(name, params);
  // Only a present description adds the " // " suffix.
  if (description) line += " // " + *description;
  return line + "\n";
}

// The schema example: the first element of "@examples", written against the schema it names
// under "__schema_name" (else "Output"), or against "Output" when that name has no schema.
std::optional<std::string> schema_example(const Json& output, const ir::OutputSchemas& schemas) {
  const Json* examples = json::member(output, "@examples");
  // A missing, non-array or empty "@examples" gives no example.
  if (examples == nullptr || !examples->is_array() || examples->empty()) return std::nullopt;
  const Json& example = examples->front();
  const std::string* named = json::string_member(example, "__schema_name");
  // An example without a string "__schema_name" is written against "Output".
  const std::string name = named != nullptr ? *named : std::string("Output");
  auto schema = schemas.find(name);
  // An unknown name falls back to the "Output" fields, but the header keeps the requested name. So
  // "__schema_name": "Report" with no Report schema gives "[schema: Report]" with Output's fields.
  if (schema == schemas.end()) schema = schemas.find("Output");
  if (schema == schemas.end()) return std::nullopt;
  return "[schema: " + name + "]\n" + join_texts(example_value_lines(example, schema->second), "\n") +
         "\n[/schema]";
}

}  // namespace

std::string tools_section(const ir::AgentIR& agent, const ir::TypeTable* types) {
  std::string text = "\nTools:\n";
  for (const ir::ToolIR& tool : agent.tools) {
    text += item_line(tool.name, params_text(tool.params, types), tool.description);
  }
  // The examples follow all signature lines, under their own heading, and only when at least one
  // tool has an example.
  const std::vector<std::string> blocks = tool_example_blocks(agent.tools, types);
  if (!blocks.empty()) {
    text += "\nTool examples:\n";
    for (const std::string& block : blocks) text += block + "\n";
  }
  return text;
}

std::string workflows_section(const ir::AgentIR& agent, const ir::TypeTable* types) {
  std::string text = "\nWorkflows:\n";
  for (const ir::WorkflowIR& workflow : agent.workflows) {
    text += item_line(workflow.flowName, params_text(workflow.flowParams, types),
                      workflow.description);
  }
  // Only the first workflow that has examples contributes, and only its first example.
  const auto with_example = std::find_if(agent.workflows.begin(), agent.workflows.end(),
                                         [](const auto& workflow) { return !workflow.examples.empty(); });
  if (with_example != agent.workflows.end()) {
    text += "\nWorkflow example:\n";
    text += action_example_blocks("workflow_call", with_example->flowName,
                                  with_example->examples.front(),
                                  ir::render_named_types(with_example->flowParams, types));
    text += "\n";
  }
  return text;
}

std::string helpers_section(const ir::AgentIR& agent, const ir::TypeTable* types) {
  std::string text = "\nHelpers:\n";
  std::optional<std::string> example;
  for (const ir::HelperIR& helper : agent.helpers) {
    const Json* input = helper.input ? &*helper.input : nullptr;
    // The same field list feeds both the signature line and the example block, so both follow the
    // helper's declared input.
    const std::vector<ir::FieldDescriptor> fields = ir::collect_declared_schemas(input, types);
    text += item_line(helper.name, field_lines_text(fields), helper.description);
    // The first helper with examples sets example, and every later helper is skipped by the check.
    if (!example && !helper.examples.empty()) {
      example = action_example_blocks("helper_call", helper.name, helper.examples.front(), fields);
    }
  }
  if (example) text += "\nHelper example:\n" + *example + "\n";
  return text;
}

std::string components_section(const ir::AgentIR& agent, const ir::TypeTable* types) {
  std::string text = "\nComponents:\n";
  for (const ir::ComponentIR& component : agent.components) {
    text += "- " + component_signature_lines(component, types) + "\n";
  }
  // A block exists whenever the component list is non-empty, and the render block is appended
  // right after it.
  if (std::optional<std::string> block = component_example_block(agent.components, types)) {
    // The render block keeps the literal "<c_id>": it shows the shape, not the example's id.
    text += "\nComponent example:\n" + *block +
            "\n[render_component]\nroot: \"<c_id>\"\n[/render_component]\n";
  }
  return text;
}

std::string custom_intents_section(const ir::AgentIR& agent, const ir::TypeTable* types) {
  std::string text = "\nCustom intents:\n";
  // protocol_instructions calls this only for a non-empty list, and this guard returns just the
  // heading.
  if (!agent.customIntents) return text;
  for (const ir::CustomIntentIR& intent : *agent.customIntents) {
    text += item_line(intent.name, params_text(intent.fields, types), intent.description);
    // Each intent's example directly follows its own signature line, unlike the other sections,
    // which put examples after all items.
    if (!intent.examples.empty()) {
      text += "\nCustom example:\n[custom: " + intent.name + "]\n" +
              custom_intent_example(intent.examples.front(), intent.fields, types) +
              "\n[/custom]\n";
    }
  }
  return text;
}

std::string schemas_section(const Json& output, const ir::TypeTable* types) {
  const ir::OutputSchemas schemas = ir::collect_output_schemas(output, types);
  // Sorting pointers by name gives one fixed order whatever order the schema map iterates in.
  std::vector<const ir::OutputSchemas::value_type*> sorted;
  for (const auto& entry : schemas) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<std::string> names;
  for (const auto* entry : sorted) names.push_back(entry->first);
  // All names share one header joined with "|", so "Output" and "Error" give "[schema:
  // Error|Output]".
  std::string text = "\nSchemas (final structured output only):\n[schema: " + join_texts(names, "|") + "]\n";
  for (const auto* entry : sorted) {
    text += "- " + signature_text(entry->first, field_lines_text(entry->second)) + "\n";
  }
  if (std::optional<std::string> example = schema_example(output, schemas)) {
    text += "\nSchema example:\n" + *example + "\n";
  }
  return text;
}

}  // namespace tolvane::engine
