/*
 * Formats fields, parameter declarations and component signatures as TypeScript-like text.
 * join_texts underlies every list here, and field_line formats one field. params_text runs a
 * declaration through render_named_types and joins the resulting field lines. signature_text and
 * component_signature_lines wrap those texts in a name and parentheses.
 */
#include "engine/prompt/signatures.h"

#include <algorithm>
#include <variant>

#include "text/whitespace.h"

namespace tolvane::engine {

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes only between texts: an empty list gives "", and a single text gives
    // itself.
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

std::string field_line(const ir::FieldDescriptor& field) {
  // An optional field gets "?" before the colon, so an optional limit of type number gives
  // "limit?: number".
  std::string line = field.name + (field.optional ? "?: " : ": ") + field.type_text;
  if (field.description) line += " /* " + *field.description + " */";
  return line;
}

std::string field_lines_text(const std::vector<ir::FieldDescriptor>& fields) {
  std::vector<std::string> lines;
  lines.reserve(fields.size());
  for (const ir::FieldDescriptor& field : fields) lines.push_back(field_line(field));
  return join_texts(lines, ", ");
}

std::string params_text(const Json& declaration, const ir::TypeTable* types) {
  return field_lines_text(ir::render_named_types(declaration, types));
}

std::string signature_text(std::string_view name, std::string_view params) {
  std::string text(name);
  // A parameter text of only blanks counts as empty, so "lookup" with "  " gives "lookup".
  if (text::trim(params).empty()) return text;
  return text + "(" + std::string(params) + ")";
}

std::string action_target_text(const ir::ComponentActionTargetIR& target,
                               const ir::TypeTable* types) {
  if (!target.params) return target.name;
  return signature_text(target.name, params_text(*target.params, types));
}

std::string component_signature_lines(const ir::ComponentIR& component, const ir::TypeTable* types) {
  std::vector<std::string> parts;
  // An empty property text adds no part, so the list never starts with a comma.
  if (std::string props = params_text(component.props, types); !props.empty()) {
    parts.push_back(std::move(props));
  }
  if (component.action) {
    std::vector<const ir::Map<std::vector<ir::ComponentActionTargetIR>>::value_type*> actions;
    for (const auto& entry : *component.action) actions.push_back(&entry);
    // Action names are sorted for a fixed order, while each action's targets keep their listed
    // order joined with " | ".
    std::sort(actions.begin(), actions.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* action : actions) {
      std::vector<std::string> targets;
      for (const auto& target : action->second) targets.push_back(action_target_text(target, types));
      parts.push_back("action_" + action->first + ": " + join_texts(targets, " | "));
    }
  }
  if (component.children) {
    // Any children variant other than Only is written as "children: all".
    if (const auto* only = std::get_if<ir::ComponentChildrenIR::Only>(&component.children->variant)) {
      parts.push_back("children: " + join_texts(only->components, " | "));
    } else {
      parts.push_back("children: all");
    }
  }
  // The parentheses are always written, so a component with no parts gives "Card()".
  return component.name + "(" + join_texts(parts, ", ") + ")";
}

std::string placeholder_line(const ir::FieldDescriptor& field) { return field.name + ": \"value\""; }

}  // namespace tolvane::engine
