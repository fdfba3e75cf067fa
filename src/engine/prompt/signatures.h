#pragma once
// The one-line signatures the protocol text shows for tools, workflows, helpers, components,
// custom intents and output schemas, in a TypeScript-like notation: "lookup(city: string,
// limit?: number)". Nothing here fails or keeps state.
#include <string>
#include <string_view>
#include <vector>

#include "ir/component.h"
#include "ir/field_list.h"
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::engine {

// The texts joined with `separator` between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// "name: T" or "name?: T", with " /* description */" after it when the field has one.
std::string field_line(const ir::FieldDescriptor& field);

// The field lines joined with ", ".
std::string field_lines_text(const std::vector<ir::FieldDescriptor>& fields);

// The field lines of a parameter declaration, joined with ", "; a declaration that declares
// nothing (or is no object) gives the empty text.
std::string params_text(const Json& declaration, const ir::TypeTable* types);

// "name(params)", or the bare name when the parameter text is only white space. The parameter
// text is placed as it is, surrounding blanks included.
std::string signature_text(std::string_view name, std::string_view params);

// A component action's target: its name, followed by its parameters in parentheses when it has
// any.
std::string action_target_text(const ir::ComponentActionTargetIR& target,
                               const ir::TypeTable* types);

// "Card(title: string, action_select: open, children: all)": properties, actions in byte order
// of their names, then the children. A component always shows its parentheses, "Card()" when
// there is nothing to put inside.
std::string component_signature_lines(const ir::ComponentIR& component, const ir::TypeTable* types);

// `name: "value"`: a field standing in a component example with a placeholder value.
std::string placeholder_line(const ir::FieldDescriptor& field);

}  // namespace tolvane::engine
