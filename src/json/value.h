#pragma once
// The in-memory JSON value used everywhere: objects keep insertion order with hashed lookup
// (json/object_map.h), and numbers keep unsigned, signed and floating point apart.
#include <nlohmann/json.hpp>

#include "json/object_map.h"

namespace tolvane {
using Json = nlohmann::basic_json<json::detail::ObjectMap>;
}  // namespace tolvane
