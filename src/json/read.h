#pragma once
// Reads a whole JSON text into a value: one value, then nothing but white space.
#include <string_view>

#include "json/cursor.h"

namespace tolvane::json {

Expected<Json> parse(std::string_view text);

}  // namespace tolvane::json
