#include "json/release.h"

#include <vector>

namespace tolvane::json {
namespace {

bool is_full_container(const Json& value) {
  return (value.is_array() || value.is_object()) && !value.empty();
}

}  // namespace

void release(Json& value) {
  // The non-empty containers in pre-order, so that emptying them in reverse order empties every
  // container before the one that holds it.
  std::vector<Json*> containers;
  if (is_full_container(value)) containers.push_back(&value);
  for (std::size_t i = 0; i < containers.size(); ++i) {
    Json& container = *containers[i];
    if (container.is_array()) {
      for (Json& element : container.get_ref<Json::array_t&>()) {
        if (is_full_container(element)) containers.push_back(&element);
      }
    } else {
      for (auto& member : container.get_ref<Json::object_t&>()) {
        if (is_full_container(member.second)) containers.push_back(&member.second);
      }
    }
  }
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) (*it)->clear();
  value = nullptr;
}

}  // namespace tolvane::json
