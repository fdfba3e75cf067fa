#include "text/whitespace.h"

#include <cstddef>

#include "text/utf8.h"

namespace tolvane::text {

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedCodePoint d = decode_utf8(text, pos);
    if (!d.valid || !is_space(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back over continuation bytes to the lead byte of the last code point. A lead byte is
    // never taken as a continuation by the forward decoder, so decoding from it agrees with a
    // decode of the whole text; if it does not end exactly at `end`, the tail is invalid.
    std::size_t start = end - 1;
    const auto is_continuation = [&](std::size_t i) {
      return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    while (start > 0 && end - start < 4 && is_continuation(start)) --start;
    const DecodedCodePoint d = decode_utf8(text, start);
    if (!d.valid || start + d.length != end || !is_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace tolvane::text
