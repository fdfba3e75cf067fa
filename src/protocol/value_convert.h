#pragma once
// The conversions the orchestrator uses to derive a descriptor object (the partial-event
// skeleton) for every registered tool, workflow and schema from the IR's type nodes, and the
// entry filter of its canonical form. Objects keep the order in which entries were read.
#include "ir/field_list.h"
#include "ir/type_decl.h"
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::protocol {

// A property's JSON form {"type", "optional", "description" (null when unset)}: the same form
// the schema texts expand named types from.
inline Json type_property_json(const ir::TypePropertyIR& property) {
  return ir::to_json_value(property);
}

// One entry per property, in the property map's order.
inline Json property_map_json(const ir::Map<ir::TypePropertyIR>& properties) {
  return ir::properties_to_json_value(properties);
}

// The entries of a schema object that name fields: no annotation keys ("@…", "__…") and no
// "kind"; values unchanged. A non-object gives an empty object.
inline Json schema_fields_json(const Json& object) { return ir::declared_field_entries(object); }

// Each non-annotation entry ("kind" kept) mapped to its type's descriptor.
Json descriptor_fields_json(const Json& object, const ir::TypeTable* types);

// Every entry of a "properties" object mapped to its type's descriptor.
Json descriptor_properties_json(const Json& properties, const ir::TypeTable* types);

// The descriptor of one type node: an object type gives one descriptor per property (nested
// types recursively), an array type the empty array, anything else {"$state": "pending"}. A
// declared type met again on its own path, or anything nested deeper than ir::kMaxTypeDepth,
// gives the pending placeholder instead of another level.
Json type_node_descriptor(const Json& node, const ir::TypeTable* types);

// The object's entries without the one whose key is exactly "_raw".
Json canonical_entries(const Json& object);

}  // namespace tolvane::protocol
