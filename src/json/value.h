#pragma once
// The in-memory JSON value used everywhere: objects keep insertion order, and numbers keep
// unsigned, signed and floating point apart.
#include <nlohmann/json.hpp>

namespace tolvane {
using Json = nlohmann::ordered_json;
}  // namespace tolvane
