#pragma once
// Small JSON operations shared by the turn loop, the protocol parser and the system prompt. None
// fails. (A message content flattened to text is `session::content_to_text`, beside the message.)
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ir/field_list.h"
#include "ir/map.h"
#include "json/value.h"

namespace tolvane::ir {

// Flat field name to the key path it stands for, as built from a descriptor list.
using PathMap = Map<std::vector<std::string>>;

// Deep merge: objects key by key at every depth (the first's keys keep their places, new keys
// are appended); for any other pair of values the second wins, null included.
Json merge_json(Json first, Json second);

// A nested object rebuilt from one written with flat names: each top-level entry goes to its
// mapped path, or stays under its own key. Values are copied as they are; a non-object is
// copied whole.
Json remap_keys(const Json& value, const PathMap& paths);
// The same, taking the members of `value` rather than copying them.
Json remap_keys(Json&& value, const PathMap& paths);

// Writes `value` into `object` at `path`, creating objects on the way and replacing a value in
// the way that is not an object. An empty path discards the value; an existing key keeps its
// place. A non-object `object` is first replaced by an empty object.
void insert_at_path(Json& object, std::span<const std::string> path, Json value);

// For each descriptor, in order, its name and a copy of the value found at its path in `value`;
// descriptors whose path is not there are skipped.
std::vector<std::pair<std::string, Json>> values_at_paths(const Json& value,
                                                         const std::vector<FieldDescriptor>& fields);

}  // namespace tolvane::ir
