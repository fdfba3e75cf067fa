#pragma once
// Looking into values of unknown shape: a member that is absent, or an object that is not one,
// reads as nothing rather than failing.
#include <string>
#include <string_view>
#include <utility>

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

// The same on a value the caller may change, to take a member's content out rather than copy it.
inline Json* member(Json& object, std::string_view key) {
  return const_cast<Json*>(member(std::as_const(object), key));
}

inline std::string* string_member(Json& object, std::string_view key) {
  return const_cast<std::string*>(string_member(std::as_const(object), key));
}

}  // namespace tolvane::json
