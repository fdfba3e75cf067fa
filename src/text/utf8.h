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

// Whether the byte continues a character begun before it: no character starts there.
constexpr bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a
// character.
constexpr std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return text.substr(0, cut);
}

// Decodes the code point starting at byte `pos` (pos < text.size()).
DecodedCodePoint decode_utf8(std::string_view text, std::size_t pos);

// How many bytes `text` begins with that are ASCII (below 0x80), read eight at a time: most
// text is ASCII, and every ASCII byte is one character whatever surrounds it.
std::size_t ascii_prefix_length(std::string_view text);

bool is_valid_utf8(std::string_view text);
// A copy with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// `text` appended to `out` with every invalid sequence replaced by U+FFFD. A sequence that runs
// to the end of `text` unfinished counts as invalid, so `text` should end where a character does.
void append_valid_utf8(std::string& out, std::string_view text);

std::u32string to_code_points(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
std::string from_code_points(std::u32string_view code_points);
std::size_t count_code_points(std::string_view text);

}  // namespace tolvane::text
