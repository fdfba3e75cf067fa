/*
 * Provides the JSON operations behind flat field names: merging, rebuilding nested objects, and
 * reading values back out. merge_json recurses through merge_at with a depth cap. remap_keys sends
 * each top-level entry through insert_at_path using a PathMap, one overload copying and one
 * moving. values_at_paths goes the other way, following each descriptor's path to pair its flat
 * name with the value found.
 */
#include "ir/json_helpers.h"

#include <cstddef>

namespace tolvane::ir {
namespace {

// Values read from text nest at most this deep; a value built deeper merges its remaining
// levels as a whole (the second wins) instead of risking the stack.
constexpr std::size_t kMaxMergeDepth = 128;

// For example, {"a": {"x": 1}} merged with {"a": {"y": 2}, "b": 3} gives {"a": {"x": 1, "y": 2},
// "b": 3}, and {"a": 1} with {"a": null} gives {"a": null}.
Json merge_at(Json first, Json second, std::size_t depth) {
  if (!first.is_object() || !second.is_object() || depth >= kMaxMergeDepth) return second;
  for (auto& [key, value] : second.items()) {
    const auto found = first.find(key);
    if (found != first.end()) {
      *found = merge_at(std::move(*found), std::move(value), depth + 1);
    } else {
      first[key] = std::move(value);
    }
  }
  return first;
}

}  // namespace

Json merge_json(Json first, Json second) { return merge_at(std::move(first), std::move(second), 0); }

Json remap_keys(const Json& value, const PathMap& paths) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, entry] : value.items()) {
    const auto mapped = paths.find(key);
    if (mapped != paths.end()) {
      // With "addr_city" mapped to {"addr", "city"}, {"addr_city": "Oslo", "name": "x"} becomes
      // {"addr": {"city": "Oslo"}, "name": "x"}. Several flat names sharing a parent fill one
      // object.
      insert_at_path(out, mapped->second, entry);
    } else {
      insert_at_path(out, std::span<const std::string>(&key, 1), entry);
    }
  }
  return out;
}

Json remap_keys(Json&& value, const PathMap& paths) {
  if (!value.is_object()) return std::move(value);
  Json out = Json::object();
  // Members are moved out of value one by one, leaving moved-from values in it.
  for (auto entry = value.begin(); entry != value.end(); ++entry) {
    const std::string& key = entry.key();
    const auto mapped = paths.find(key);
    if (mapped != paths.end()) {
      insert_at_path(out, mapped->second, std::move(entry.value()));
    } else {
      insert_at_path(out, std::span<const std::string>(&key, 1), std::move(entry.value()));
    }
  }
  return out;
}

void insert_at_path(Json& object, std::span<const std::string> path, Json value) {
  if (path.empty()) return;
  Json* target = &object;
  for (std::size_t i = 0;; ++i) {
    // A non-object in the way, such as a string at "addr" when writing addr.city, is replaced by
    // an empty object and its value is lost.
    if (!target->is_object()) *target = Json::object();
    if (i + 1 == path.size()) {
      (*target)[path[i]] = std::move(value);
      return;
    }
    target = &(*target)[path[i]];  // a missing key is appended as null, then made an object
  }
}

std::vector<std::pair<std::string, Json>> values_at_paths(const Json& value,
                                                         const std::vector<FieldDescriptor>& fields) {
  std::vector<std::pair<std::string, Json>> found;
  for (const FieldDescriptor& field : fields) {
    const Json* current = &value;
    for (const std::string& key : field.path) {
      // A path that runs into a non-object or a missing key drops the descriptor, but a null found
      // at the end of the path is kept.
      if (!current->is_object()) {
        current = nullptr;
        break;
      }
      const auto next = current->find(key);
      current = next == current->end() ? nullptr : &*next;
      if (current == nullptr) break;
    }
    if (current != nullptr) found.emplace_back(field.name, *current);
  }
  return found;
}

}  // namespace tolvane::ir
