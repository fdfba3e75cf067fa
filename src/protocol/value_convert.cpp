#include "protocol/value_convert.h"

#include <optional>
#include <string>

#include "json/access.h"
#include "protocol/orchestrator_skeleton.h"

namespace tolvane::protocol {
namespace {

// The declared types being expanded on the current path of one descriptor, and its depth: the
// same bookkeeping as a type text's.
using TypePath = ir::ExpansionSet;

// "type" is "array", or an object whose own "type" is.
bool is_array_type(const Json& node) {
  const Json* type = json::member(node, "type");
  if (type != nullptr && type->is_string()) return *type == "array";
  const std::string* inner = type != nullptr ? json::string_member(*type, "type") : nullptr;
  return inner != nullptr && *inner == "array";
}

Json descriptors_of(const Json& entries, bool skip_annotations, const ir::TypeTable* types,
                    TypePath& path);

Json descriptor_at(const Json& node, const ir::TypeTable* types, TypePath& path) {
  if (path.depth < ir::kMaxTypeDepth) {
    const std::optional<ir::NestedProperties> nested = ir::find_nested_properties(node, types);
    // A type that contains itself would nest for ever: its repeat is a plain field, and so is
    // any named type once the expansion budget is spent.
    if (nested && !(nested->type_name &&
                    (path.contains(*nested->type_name) || !path.take_expansion()))) {
      if (nested->type_name) path.names.push_back(*nested->type_name);
      ++path.depth;
      Json out = descriptors_of(nested->properties, false, types, path);
      --path.depth;
      if (nested->type_name) path.names.pop_back();
      return out;
    }
  }
  if (is_array_type(node)) return Json::array();
  return pending_placeholder();
}

Json descriptors_of(const Json& entries, bool skip_annotations, const ir::TypeTable* types,
                    TypePath& path) {
  Json out = Json::object();
  if (!entries.is_object()) return out;
  for (const auto& [key, value] : entries.items()) {
    if (skip_annotations && ir::is_annotation_key(key)) continue;
    out[key] = descriptor_at(value, types, path);
  }
  return out;
}

}  // namespace

Json descriptor_fields_json(const Json& object, const ir::TypeTable* types) {
  TypePath path;
  return descriptors_of(object, true, types, path);
}

Json descriptor_properties_json(const Json& properties, const ir::TypeTable* types) {
  TypePath path;
  return descriptors_of(properties, false, types, path);
}

Json type_node_descriptor(const Json& node, const ir::TypeTable* types) {
  TypePath path;
  return descriptor_at(node, types, path);
}

Json canonical_entries(const Json& object) {
  Json out = Json::object();
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (key != "_raw") out[key] = value;
  }
  return out;
}

}  // namespace tolvane::protocol
