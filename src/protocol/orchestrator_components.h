#pragma once
// Component instances and render trees. A component block names a declared component and an
// instance id (c_id); a render block names root instances, whose "children" lists of c_ids are
// expanded through the instances seen in the whole answer.
#include <optional>
#include <string>
#include <unordered_set>

#include "ir/map.h"
#include "json/value.h"

namespace tolvane::protocol {

// The component instances of an answer by c_id; an id met again takes the later value in the
// place of the first.
using ComponentRegistry = ir::Map<Json>;

// {"type": name, "c_id": c_id} followed by the body's "props", "action" (each action written as
// a text or a call becomes {"name"} or {"name", "args"}) and "children", those it has.
Json build_component_value(const std::string& name, const std::string& c_id, Json body);

// The instance `root` of `registry` (c_id to component value) with every c_id in its
// "children" replaced by that instance's tree. An id that is unknown, already expanded under
// `visited`, or nested deeper than a bounded number of levels is left out of its parent's
// children; nothing when `root` itself is unknown or already visited.
std::optional<Json> build_component_tree(const std::string& root, const ComponentRegistry& registry,
                                         std::unordered_set<std::string>& visited);

}  // namespace tolvane::protocol
