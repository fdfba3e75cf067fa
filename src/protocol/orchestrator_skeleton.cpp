#include "protocol/orchestrator_skeleton.h"

#include <cstddef>

#include "ir/field_list.h"
#include "json/access.h"
#include "protocol/value_convert.h"

namespace tolvane::protocol {
namespace {

// Values merged here come from parsed bodies and skeletons, both far shallower; deeper levels
// are taken from the value whole rather than walked.
constexpr std::size_t kMaxMergeDepth = 512;

// Takes the value's members rather than copying them.
Json merge_at(const Json& skeleton, Json&& value, std::size_t depth) {
  if (value.is_null()) return skeleton;
  if (!value.is_object() || !skeleton.is_object() || depth >= kMaxMergeDepth) {
    return std::move(value);
  }
  Json out = skeleton;
  for (auto member = value.begin(); member != value.end(); ++member) {
    const auto found = out.find(member.key());
    if (found != out.end()) {
      *found = merge_at(*found, std::move(member.value()), depth + 1);
    } else {
      out[member.key()] = std::move(member.value());
    }
  }
  return out;
}

}  // namespace

Json pending_placeholder() { return Json{{"$state", "pending"}}; }

Json input_skeleton() { return Json{{"input", pending_placeholder()}}; }

Json skeleton_for_type(const Json& node, const ir::TypeTable* types) {
  return type_node_descriptor(node, types);
}

Json build_skeleton(const Json& declaration, const ir::TypeTable* types) {
  const Json* properties = json::member(declaration, "properties");
  if (properties != nullptr && properties->is_object()) {
    return descriptor_properties_json(*properties, types);
  }
  const Json* type = json::member(declaration, "type");
  if (type != nullptr) {
    if (std::optional<Json> nested = ir::nested_properties_of(*type, types)) {
      return descriptor_properties_json(*nested, types);
    }
  }
  return descriptor_fields_json(declaration, types);  // {} for a declaration that is no object
}

Json merge_into_skeleton(const Json& skeleton, Json value) {
  return merge_at(skeleton, std::move(value), 0);
}

}  // namespace tolvane::protocol
