#pragma once
// Declarations flattened into their leaf fields. The model writes tool, workflow, component,
// custom-intent and helper-input bodies with one flat name per leaf ("addr_city"); each
// descriptor keeps the key path that turns the flat name back into nested JSON. Nothing here
// fails: values of an unexpected kind are leaves, empty maps or the empty list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/map.h"
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::ir {

// One leaf field of a flattened declaration.
struct FieldDescriptor {
  std::string name;               // the path joined with "_", made unique by "__2", "__3", ...
  std::vector<std::string> path;  // never empty
  std::string type_text;          // `render_property_type` of the leaf
  std::optional<std::string> description;
  bool optional = false;  // the leaf or one of its ancestors is marked optional

  bool operator==(const FieldDescriptor&) const = default;
};

// Schema name ("Output" or a variant name) to its non-empty descriptor list.
using OutputSchemas = Map<std::vector<FieldDescriptor>>;

// Keys that annotate a declaration rather than name a field: those beginning with "@", and
// those of two or more characters beginning with "__". The empty key is none.
bool is_annotation_key(std::string_view key);

// The entries of an object without its annotation keys, in order, values unchanged; the second
// form leaves out "kind" too (a declared schema's own entries). A non-object gives {}.
Json non_annotation_entries(const Json& object);
Json declared_field_entries(const Json& object);

// The property map a property value (or type node) expands to, and the declared type it came
// from when it was reached through a reference.
struct NestedProperties {
  Json properties;  // a JSON object
  std::optional<std::string> type_name;
};

// Object types: {"type": "object", "properties": {...}}, the same node under a "type" key, or a
// reference (bare or under "type") to a declared type, whose properties come in JSON form.
// Anything else is a leaf and gives none.
std::optional<NestedProperties> find_nested_properties(const Json& value, const TypeTable* types);
std::optional<Json> nested_properties_of(const Json& value, const TypeTable* types);

// The flattened leaves of a property map (property name to property value), keys sorted by
// bytes at every level. A declared type met again on its own path, and anything nested deeper
// than kMaxTypeDepth, is a leaf rather than expanded once more. A non-object gives no field.
std::vector<FieldDescriptor> render_named_types(const Json& properties, const TypeTable* types);

// The property map an output declaration (or one of its variants) stands for: its
// "properties", else what its "type" value stands for, else its own non-annotation entries.
Json collect_type_refs(const Json& value);

// The fields of a helper's input declaration; an absent (null pointer) or null declaration is
// the single text field "input".
std::vector<FieldDescriptor> collect_declared_schemas(const Json* schema, const TypeTable* types);

// One descriptor list per output variant ("__variants"), or one under "Output"; lists that come
// out empty are left out. The variants share one expansion budget, as they share one text.
OutputSchemas collect_output_schemas(const Json& output, const TypeTable* types);

}  // namespace tolvane::ir
