#pragma once
// Skeletons: the shape a partial event gives a registered name's value. Every declared field
// has a place from the first partial event on ({"$state": "pending"} until streamed, [] for
// arrays, a nested skeleton for objects), and the value parsed so far is merged into it.
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::protocol {

Json pending_placeholder();
// For helper agents without a usable input declaration.
Json input_skeleton();

// A nested skeleton for an object type, [] for an array type, the pending placeholder otherwise.
Json skeleton_for_type(const Json& node, const ir::TypeTable* types);

// The skeleton of a whole declaration: from its "properties", from the properties of its
// "type", or else one member per declared field (annotation keys left out). A non-object
// declaration gives {}.
Json build_skeleton(const Json& declaration, const ir::TypeTable* types);

// The value placed into the skeleton: objects member by member (the skeleton's members first,
// in its order, then the value's other members), null keeping what the skeleton holds, any
// other value replacing it.
Json merge_into_skeleton(const Json& skeleton, Json value);

}  // namespace tolvane::protocol
