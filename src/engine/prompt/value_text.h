#pragma once
// Example values as the protocol text shows them: literal text close to what the model writes
// back in a block body ("{ a: [true, null], b: 1 }", "\"Oslo\""). Nothing here fails.
#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tolvane::engine {

// How deep `render_type_text` follows nested arrays and objects; a value nested deeper reads
// "null". Values read from the IR text are shallower than this, as the JSON reader stops first.
inline constexpr std::size_t kMaxValueTextDepth = 128;

// The literal text of a value. A wrapper object ({"type": "array" | "object" | "literal",
// "value": v}) stands for v. Strings are double-quoted with only their double quotes escaped;
// object keys beginning with "__" are left out and the rest are sorted by bytes.
std::string render_type_text(const Json& value);

// "name: " and the literal text of the value.
std::string value_line(std::string_view name, const Json& value);

}  // namespace tolvane::engine
