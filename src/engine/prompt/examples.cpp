/*
 * Renders the example blocks of the protocol text from the first example that a tool, workflow,
 * helper, component or custom intent carries. example_value_lines is the shared core: it takes the
 * example's values at the declared field paths and formats one line each. The block builders wrap
 * those lines in opening and closing tags. Components get placeholder values instead, and their
 * property and action are chosen by smallest name in byte order. That choice gives the same text
 * whatever order their maps iterate in.
 */
#include "engine/prompt/examples.h"


#include "engine/prompt/signatures.h"
#include "engine/prompt/value_text.h"
#include "ir/json_helpers.h"
#include "text/lowercase.h"

namespace tolvane::engine {
namespace {

// Only this many tools show an example block, so a long tool list keeps the prompt short.
constexpr std::size_t kMaxToolExamples = 3;

// Only helper_call closes with a word other than its kind, and any unlisted kind falls back to
// "block".
std::string_view closing_word(std::string_view kind) {
  if (kind == "tool_call") return "tool_call";
  if (kind == "workflow_call") return "workflow_call";
  if (kind == "helper_call") return "helper";
  return "block";
}

// The smallest key of an object in byte order; none for a non-object or an empty one.
const std::string* first_key(const Json& object) {
  if (!object.is_object()) return nullptr;
  const std::string* first = nullptr;
  // Through the iterators, whose keys live in the object (those of `items()` may not).
  for (auto it = object.begin(); it != object.end(); ++it) {
    // For {"b":1,"a":2} this returns "a", whichever key the loop meets first.
    if (first == nullptr || it.key() < *first) first = &it.key();
  }
  return first;
}

// "action_<name>: <target>" for the first action in byte order and its first target.
std::optional<std::string> first_action_line(const ir::ComponentIR& component,
                                             const ir::TypeTable* types) {
  // No action map, or an empty one, gives no action line.
  if (!component.action || component.action->empty()) return std::nullopt;
  const auto* first = &*component.action->begin();
  // The linear scan keeps the smallest action name, so actions "select" and "open" give "open".
  for (const auto& entry : *component.action) {
    if (entry.first < first->first) first = &entry;
  }
  // When the chosen action has no targets, no line is written, rather than falling back to another
  // action.
  if (first->second.empty()) return std::nullopt;
  const ir::ComponentActionTargetIR& target = first->second.front();
  std::string line = "action_" + first->first + ": " + target.name;
  // Parameters become placeholder fields, so target "show" with parameter city gives "action_open:
  // show(city: "value")".
  if (target.params) {
    std::vector<std::string> placeholders;
    for (const auto& field : ir::render_named_types(*target.params, types)) {
      placeholders.push_back(placeholder_line(field));
    }
    line += "(" + join_texts(placeholders, ", ") + ")";
  }
  return line;
}

}  // namespace

std::vector<std::string> example_value_lines(const Json& example,
                                             const std::vector<ir::FieldDescriptor>& fields) {
  std::vector<std::string> lines;
  // Fields the example does not hold give no line, so an example holding none of them gives an
  // empty list.
  for (const auto& [name, value] : ir::values_at_paths(example, fields)) {
    lines.push_back(value_line(name, value));
  }
  return lines;
}

std::string action_example_blocks(std::string_view kind, std::string_view name, const Json& example,
                                  const std::vector<ir::FieldDescriptor>& fields) {
  const std::vector<std::string> lines = example_value_lines(example, fields);
  std::string block = "[" + std::string(kind) + ": " + std::string(name) + "]\n";
  // With no value lines the block is just the opening and closing tags on consecutive lines.
  if (!lines.empty()) block += join_texts(lines, "\n") + "\n";
  return block + "[/" + std::string(closing_word(kind)) + "]";
}

std::vector<std::string> tool_example_blocks(const std::vector<ir::ToolIR>& tools,
                                             const ir::TypeTable* types) {
  std::vector<std::string> blocks;
  for (const ir::ToolIR& tool : tools) {
    // The cap counts blocks written, not tools looked at. With five tools where only the second,
    // fourth and fifth have examples, all three still appear.
    if (blocks.size() == kMaxToolExamples) break;
    if (tool.examples.empty()) continue;
    blocks.push_back(action_example_blocks("tool_call", tool.name, tool.examples.front(),
                                           ir::render_named_types(tool.params, types)));
  }
  return blocks;
}

std::optional<std::string> component_example_block(const std::vector<ir::ComponentIR>& components,
                                                   const ir::TypeTable* types) {
  // Only the first component is shown, and the others get no example.
  if (components.empty()) return std::nullopt;
  const ir::ComponentIR& component = components.front();
  std::vector<std::string> lines;
  // The instance id is the lowercased name plus "_instance", so "Card" gives c_id:"card_instance".
  lines.push_back("[component: " + component.name + ", c_id:\"" + text::to_lower(component.name) +
                  "_instance\"]");
  // Only the smallest property key appears, and props that are not an object, or are empty, add no
  // line.
  if (const std::string* key = first_key(component.props)) lines.push_back(*key + ": \"value\"");
  if (std::optional<std::string> action = first_action_line(component, types)) {
    lines.push_back(std::move(*action));
  }
  lines.push_back("[/component]");
  return join_texts(lines, "\n");
}

std::string custom_intent_example(const Json& example, const Json& fields,
                                  const ir::TypeTable* types) {
  // No tags are added here; the custom intents section writes the opening and closing tags around
  // this text.
  return join_texts(example_value_lines(example, ir::render_named_types(fields, types)), "\n");
}

}  // namespace tolvane::engine
