/*
 * Turns an agent's output declaration and an input or context declaration into the schema text the
 * model reads. Output schemas come from collect_output_schemas and are written as blocks, one
 * field per line, ordered by schema name. A declaration is written inline, each top-level property
 * through render_property_type, with one expansion budget shared by all of them.
 */
#include "ir/schema_text.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tolvane::ir {
namespace {

constexpr std::string_view kNoSchema = "{}";

std::string field_line(const FieldDescriptor& field) {
  // Block fields put a blank after the colon, so an optional number field n reads "n?: number",
  // while the inline form built in inline_item reads "n?:number".
  std::string line = field.name + (field.optional ? "?: " : ": ") + field.type_text;
  if (field.description) line += " // " + *field.description;
  return line;
}

std::string schema_block(const std::string& name, const std::vector<FieldDescriptor>& fields) {
  std::string block = "[schema: " + name + "]\n";
  for (const FieldDescriptor& field : fields) block += field_line(field) + "\n";
  return block + "[/schema]";
}

// Rendering never fails on the property's shape. A non-object property takes neither flag nor
// description, and its whole value is rendered as its type.
std::string inline_item(const std::string& key, const Json& property, const TypeTable* types,
                        ExpansionSet& budget) {
  std::string item = key;
  const Json* optional = nullptr;
  const Json* description = nullptr;
  if (property.is_object()) {
    if (auto found = property.find("optional"); found != property.end()) optional = &*found;
    if (auto found = property.find("description"); found != property.end()) description = &*found;
  }
  // Only a JSON boolean true marks the item optional. A string "true", the number 1 or false add
  // nothing.
  if (optional != nullptr && optional->is_boolean() && optional->get<bool>()) item += '?';
  item += ':' + render_property_type(property, types, budget);
  // A description that is not a JSON string is skipped rather than converted.
  if (description != nullptr && description->is_string()) {
    item += " // " + description->get_ref<const std::string&>();
  }
  return item;
}

}  // namespace

std::string render_output_schema_text(const Json& output, const TypeTable* types) {
  const OutputSchemas schemas = collect_output_schemas(output, types);
  if (schemas.empty()) return std::string(kNoSchema);
  // The sort reorders pointers to the map's entries, so no field list is copied. The comparison is
  // std::string's less-than, which orders by bytes.
  std::vector<const OutputSchemas::value_type*> entries;
  for (const auto& entry : schemas) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text;
  for (const auto* entry : entries) {
    // The separator goes before every block but the first. Each block ends at "[/schema]" without
    // a newline, so two newlines leave one blank line between blocks.
    if (!text.empty()) text += "\n\n";
    text += schema_block(entry->first, entry->second);
  }
  return text;
}

std::string render_schema_text(const Json* declaration, const TypeTable* types) {
  if (declaration == nullptr || !declaration->is_object()) return std::string(kNoSchema);
  std::string text = "schema: { ";
  bool first = true;
  ExpansionSet budget;  // one for the whole text, however many properties share it
  // Each top-level key is written once with its rendered type, and nested members are not
  // flattened into separate items.
  for (const auto& [key, property] : declaration->items()) {
    if (!first) text += ", ";
    text += inline_item(key, property, types, budget);
    first = false;
  }
  return text + " }";
}

}  // namespace tolvane::ir
