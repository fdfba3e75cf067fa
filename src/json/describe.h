#pragma once
// Names a found value the way the readers' "invalid type" messages do: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
#include <cstdint>
#include <string>
#include <string_view>

#include "json/buffered.h"
#include "json/value.h"

namespace tolvane::json {

std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);

std::string describe(const Json& value);
std::string describe(const Buffered& value);

}  // namespace tolvane::json
