#pragma once
// JSON text from a `Json` value. Two layouts: compact (no white space at all) and pretty (two
// spaces per level, one element per line, no final newline). Writing never fails: strings that
// are not valid UTF-8 get U+FFFD for each invalid sequence, NaN and infinities become `null`, and
// nesting of any depth is written without recursion.
#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tolvane::json {

std::string compact(const Json& value);
std::string pretty(const Json& value);

// The same texts, appended to `out`.
void write_compact(std::string& out, const Json& value);
void write_pretty(std::string& out, const Json& value);

// `text` as a JSON string literal, quotes included (the escaping both layouts use).
void write_string(std::string& out, std::string_view text);
// The same without the quotes. A long text may be written in pieces, each cut before a byte that
// does not continue a character: the pieces then write what the whole would.
void write_string_text(std::string& out, std::string_view text);

}  // namespace tolvane::json
