#include "text/debug_quote.h"

#include <cstddef>

#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tolvane::text {
namespace {

void append_unicode_escape(std::string& out, char32_t cp) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && (cp >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHexDigits[(cp >> shift) & 0xF]);
  out.push_back('}');
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedCodePoint d = decode_utf8(text, pos);
    const char32_t cp = d.code_point;
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (is_grapheme_extend(cp) || !is_printable(cp)) {
          append_unicode_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
    pos += d.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvane::text
