#pragma once
// Looking into values of unknown shape: a member that is absent, or an object that is not one,
// reads as nothing rather than failing.
#include <string>
#include <string_view>

#include "json/value.h"

namespace tolvane::json {

inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The member when it is a JSON string (the empty string included).
inline const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace tolvane::json
