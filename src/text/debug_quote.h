#pragma once
// Text quoted for diagnostics, with the escapes a reader needs to see what is really there.
#include <string>
#include <string_view>

namespace tolvane::text {

// `text` in double quotes. NUL, tab, CR, LF, backslash and the double quote become \0 \t \r \n
// \\ \"; a code point that is not printable (controls, format characters, private use,
// unassigned, separators other than the space) or that extends the character before it
// (combining marks, ZWNJ) becomes \u{hex} in lowercase hex without leading zeros, so it cannot
// hide or merge into its neighbour. Everything else, the single quote included, stays as it is.
// Invalid UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace tolvane::text
