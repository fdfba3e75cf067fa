#include "json/write.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/number_text.h"
#include "text/utf8.h"

namespace tolvane::json {
namespace {

constexpr std::string_view kIndentUnit = "  ";

// The short escapes JSON has; every other control character is written "\u00xx".
char short_escape(unsigned char byte) {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// How many bytes from `pos` on are plain ASCII that a string writes as they are (none at or above
// 0x80, below 0x20, '"' or '\\'), counted in whole blocks. Streamed answers are written again
// and again as they grow, so the writer skips such runs a block at a time.
std::size_t plain_run(std::string_view text, std::size_t pos) {
  const std::size_t start = pos;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (text.size() - pos >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    // As signed bytes, everything at or above 0x80 is negative, so one comparison finds both the
    // control characters and the bytes of multi-byte characters.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(block, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(block, quote),
                                                      _mm_cmpeq_epi8(block, backslash)));
    if (_mm_movemask_epi8(special) != 0) break;
    pos += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (word & kHigh) break;
    // With every high bit clear, a byte below 0x20 is the only one whose subtraction borrows.
    if ((word - 0x20 * kOnes) & kHigh) break;
    if (has_zero_byte(word ^ ('"' * kOnes)) || has_zero_byte(word ^ ('\\' * kOnes))) break;
    pos += 8;
  }
  return pos - start;
}

void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_unsigned:
      append_integer_text(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      append_integer_text(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isfinite(number)) {
        append_float_text(out, number);
      } else {
        out.append("null");  // JSON has no text for NaN or infinity
      }
      break;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const Json::string_t&>());
      break;
    default:
      // null, and the library's binary and discarded values, which have no JSON text
      out.append("null");
      break;
  }
}

// A container being written: which one, and the index of the next element or member.
struct Frame {
  const Json* container;
  std::size_t next;
};

void write_layout(std::string& out, const Json& root, bool indent) {
  std::vector<Frame> open;
  const auto new_line = [&](std::size_t depth) {
    if (!indent) return;
    out.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out.append(kIndentUnit);
  };
  // Writes `value` whole when it is a scalar or empty; otherwise writes its opening bracket and
  // leaves its elements to the loop below.
  const auto begin_value = [&](const Json& value) {
    if (value.is_array() || value.is_object()) {
      const bool is_object = value.is_object();
      if (value.empty()) {
        out.append(is_object ? "{}" : "[]");
      } else {
        out.push_back(is_object ? '{' : '[');
        open.push_back({&value, 0});
      }
    } else {
      write_scalar(out, value);
    }
  };

  begin_value(root);
  while (!open.empty()) {
    const Json& container = *open.back().container;
    const std::size_t index = open.back().next++;
    const bool is_object = container.is_object();
    if (index == container.size()) {
      open.pop_back();
      new_line(open.size());
      out.push_back(is_object ? '}' : ']');
      continue;
    }
    if (index > 0) out.push_back(',');
    new_line(open.size());
    if (is_object) {
      const Json::object_t::Container& members = container.get_ref<const Json::object_t&>();
      const auto& member = members[index];
      write_string(out, member.first);
      out.append(indent ? ": " : ":");
      begin_value(member.second);
    } else {
      begin_value(container.get_ref<const Json::array_t&>()[index]);
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  std::size_t plain_from = 0;  // start of the run of bytes copied as they are
  const auto flush = [&] { out.append(text.substr(plain_from, pos - plain_from)); };
  while (pos < text.size()) {
    if (const std::size_t plain = plain_run(text, pos); plain != 0) {
      pos += plain;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      // Strings come from Python, from models and from the network; a broken byte sequence is
      // written as U+FFFD rather than passed on as text no JSON reader accepts.
      const text::DecodedCodePoint decoded = text::decode_utf8(text, pos);
      if (!decoded.valid) {
        flush();
        text::append_utf8(out, text::kReplacementCharacter);
        plain_from = pos + decoded.length;
      }
      pos += decoded.length;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++pos;
      continue;
    }
    flush();
    out.push_back('\\');
    if (const char escape = short_escape(byte)) {
      out.push_back(escape);
    } else {
      out.append("u00");
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
    }
    plain_from = ++pos;
  }
  flush();
  out.push_back('"');
}

void write_compact(std::string& out, const Json& value) { write_layout(out, value, false); }
void write_pretty(std::string& out, const Json& value) { write_layout(out, value, true); }

std::string compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string pretty(const Json& value) {
  std::string out;
  write_pretty(out, value);
  return out;
}

}  // namespace tolvane::json
