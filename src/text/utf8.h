#pragma once
// UTF-8 <-> code points. Decoding is lossy in the usual way: each maximal invalid subsequence
// becomes one U+FFFD, so no input makes these functions fail.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedCodePoint {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the code point starting at byte `pos` (pos < text.size()).
DecodedCodePoint decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// A copy with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

std::u32string to_code_points(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
std::string from_code_points(std::u32string_view code_points);
std::size_t count_code_points(std::string_view text);

}  // namespace tolvane::text
