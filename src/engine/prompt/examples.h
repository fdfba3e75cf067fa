#pragma once
// The example blocks of the protocol text, built from the first example an item carries: the
// model sees a filled-in call of a tool, workflow or helper, a component with placeholder
// values, and the body of a custom intent. Nothing here fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/component.h"
#include "ir/field_list.h"
#include "ir/tool.h"
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::engine {

// "[kind: name]", one value line per field the example holds, "[/close]"; the closing word is
// "helper" for a helper call and the kind itself for a tool or workflow call.
std::string action_example_blocks(std::string_view kind, std::string_view name, const Json& example,
                                  const std::vector<ir::FieldDescriptor>& fields);

// The example blocks of the first three tools, in list order, that carry examples, each built
// from that tool's first example.
std::vector<std::string> tool_example_blocks(const std::vector<ir::ToolIR>& tools,
                                             const ir::TypeTable* types);

// The first component with an instance id, its first property and its first action as
// placeholders; none for an empty list.
std::optional<std::string> component_example_block(const std::vector<ir::ComponentIR>& components,
                                                   const ir::TypeTable* types);

// The value lines of one example against a custom intent's field declaration, joined with line
// feeds; empty when the example holds none of the fields.
std::string custom_intent_example(const Json& example, const Json& fields,
                                  const ir::TypeTable* types);

// The value lines of the fields the example holds, in the fields' order.
std::vector<std::string> example_value_lines(const Json& example,
                                             const std::vector<ir::FieldDescriptor>& fields);

}  // namespace tolvane::engine
