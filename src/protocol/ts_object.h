#pragma once
// Reading block bodies into values. The notation is forgiving: JSON; object literals with bare
// keys, ":" or "=" between key and value, optional commas, bare words as text and brackets left
// open at the end; calls with named arguments; and an indentation form of "key: value" lines
// with nested blocks and "-" lists. Every input yields a value or an error text.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/depth.h"
#include "protocol/ts_value.h"

namespace tolvane::protocol {

template <class T>
using ParseResult = std::expected<T, std::string>;

// Model output is untrusted, and what is read from it is kept in the session document: the JSON
// a body reads as nests at most this deep (brackets, indented blocks and lists together, a call
// counting twice: its object holds its arguments' object). Deeper input is unreadable rather
// than a risk to the stack or to the document.
inline constexpr std::size_t kMaxBodyNesting = json::kMaxModelValueNesting;

// One value from the start of `text`; whatever follows it is not examined.
ParseResult<TsValue> parse_ts_value(std::string_view text);

class TsResumeMemo;

// A whole body as an object: a body of several lines is read first by lines and then as an
// object literal, a body of one line the other way round; the error is that of the line form.
// With `memo`, the readings of literals resume from it.
ParseResult<TsMap> parse_assignment_object(std::string_view text, TsResumeMemo* memo = nullptr);

}  // namespace tolvane::protocol
