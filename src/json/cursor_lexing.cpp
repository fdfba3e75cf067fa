// The lexical layer of the cursor: numbers and strings, read and skipped.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/cursor.h"
#include "text/utf8.h"

namespace tolvane::json {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `byte` can be taken into a string as it is, with nothing to check: printable ASCII
// other than the quote and the backslash.
bool is_plain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The end of the run of plain bytes starting at `from`, looked at eight bytes at a time: most
// string text is plain, and this is where reading spends its time.
std::size_t skip_plain(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Sets the high bit of each byte of `word` below `n` (n <= 0x80). A borrow can also mark a
  // byte after a marked one, never one before, so the first mark is always a true one.
  const auto below = [](std::uint64_t word, std::uint64_t n) {
    return (word - kOnes * n) & ~word & kHighs;
  };
  while (text.size() - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + from, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    const std::uint64_t special = (word & kHighs) | below(word, 0x20) |
                                  below(word ^ (kOnes * '"'), 1) |
                                  below(word ^ (kOnes * '\\'), 1);
    if (special != 0) return from + static_cast<std::size_t>(std::countr_zero(special)) / 8;
    from += 8;
  }
  while (from < text.size() && is_plain(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

}  // namespace

// Numbers keep the integer kinds apart: unsigned for non-negative integers, signed for negative
// ones; fractions, exponents, integers beyond 64 bits and "-0" are floats.
Expected<Cursor::Number> Cursor::parse_number(bool positive) {
  const std::size_t start = index_;
  const std::optional<unsigned char> first = peek_raw();
  if (!first) return std::unexpected(error_here(Syntax::EofWhileParsingValue));
  ++index_;

  std::uint64_t significand = 0;
  bool overflowed = false;
  if (*first == '0') {
    if (auto next = peek_raw(); next && is_digit(*next)) {
      return std::unexpected(error_at_peek(Syntax::InvalidNumber));
    }
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    while (auto next = peek_raw()) {
      if (!is_digit(*next)) break;
      const std::uint64_t digit = *next - '0';
      if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflowed = true;
      }
      if (!overflowed) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return std::unexpected(error_here(Syntax::InvalidNumber));
  }

  const std::optional<unsigned char> after = peek_raw();
  const bool fraction_or_exponent = after && (*after == '.' || *after == 'e' || *after == 'E');
  if (!overflowed && !fraction_or_exponent) {
    Number n{};
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
    } else if (significand != 0 &&
               significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      n.i = static_cast<std::int64_t>(0 - significand);
    } else {
      n.kind = Number::Kind::Float;
      n.f = -static_cast<double>(significand);
    }
    return n;
  }
  return finish_float(start, positive, significand != 0);
}

// Reads the rest of a float (fraction and exponent) and converts the whole literal with
// correct rounding. A value too large for a double is an error rather than an infinity.
Expected<Cursor::Number> Cursor::finish_float(std::size_t start, bool positive,
                                              bool has_nonzero_digit) {
  if (peek_raw() == '.') {
    ++index_;
    bool any_digit = false;
    while (auto c = peek_raw()) {
      if (!is_digit(*c)) break;
      if (*c != '0') has_nonzero_digit = true;
      any_digit = true;
      ++index_;
    }
    if (!any_digit) {
      return std::unexpected(error_at_peek(peek_raw() ? Syntax::InvalidNumber
                                                      : Syntax::EofWhileParsingValue));
    }
  }
  const std::size_t mantissa_end = index_;

  long long exponent = 0;
  bool exponent_overflow = false;
  bool positive_exponent = true;
  if (auto e = peek_raw(); e && (*e == 'e' || *e == 'E')) {
    ++index_;
    if (auto sign = peek_raw(); sign && (*sign == '+' || *sign == '-')) {
      positive_exponent = *sign == '+';
      ++index_;
    }
    const std::optional<unsigned char> digit = peek_raw();
    if (!digit) return std::unexpected(error_here(Syntax::EofWhileParsingValue));
    ++index_;
    if (!is_digit(*digit)) return std::unexpected(error_here(Syntax::InvalidNumber));
    exponent = *digit - '0';
    while (auto c = peek_raw()) {
      if (!is_digit(*c)) break;
      ++index_;
      if (exponent_overflow) continue;
      exponent = exponent * 10 + (*c - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        if (has_nonzero_digit && positive_exponent) {
          return std::unexpected(error_here(Syntax::NumberOutOfRange));
        }
        exponent_overflow = true;
      }
    }
  }

  Number n{};
  n.kind = Number::Kind::Float;
  if (!has_nonzero_digit || exponent_overflow) {
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  double value = 0.0;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small rounds to zero. The decimal magnitude tells them apart.
    long long magnitude = 0;
    std::size_t i = start;
    while (i < mantissa_end && text_[i] == '0') ++i;
    if (i < mantissa_end && text_[i] != '.') {
      while (i < mantissa_end && text_[i] != '.') {
        ++magnitude;
        ++i;
      }
    } else {
      if (i < mantissa_end) ++i;  // the '.'
      while (i < mantissa_end && text_[i] == '0') {
        --magnitude;
        ++i;
      }
    }
    magnitude += positive_exponent ? exponent : -exponent;
    if (magnitude > 0) return std::unexpected(error_here(Syntax::NumberOutOfRange));
    value = 0.0;
  } else if (ec != std::errc() || ptr != end) {
    return std::unexpected(error_here(Syntax::InvalidNumber));
  }
  n.f = positive ? value : -value;
  return n;
}

// ---- strings -------------------------------------------------------------------------------

Expected<std::string> Cursor::parse_string() {
  std::string out;
  if (auto ok = parse_string_into(out); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

Expected<void> Cursor::parse_string_into(std::string& out) {
  out.clear();
  std::size_t run_start = index_;
  // Text that is all ASCII and has no escape is valid UTF-8 as it stands; only other text is
  // checked once it is complete.
  bool plain_ascii = true;
  while (true) {
    index_ = skip_plain(text_, index_);
    if (index_ >= text_.size()) return std::unexpected(error_here(Syntax::EofWhileParsingString));
    const unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      out.append(text_.substr(run_start, index_ - run_start));
      ++index_;
      if (!plain_ascii && !text::is_valid_utf8(out)) {
        return std::unexpected(error_here(Syntax::InvalidUnicodeCodePoint));
      }
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(run_start, index_ - run_start));
      ++index_;
      auto ok = parse_escape(out);
      if (!ok) return std::unexpected(std::move(ok).error());
      run_start = index_;
      plain_ascii = false;
      continue;
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error_here(Syntax::ControlCharacterWhileParsingString));
    }
    if (c >= 0x80) plain_ascii = false;
    ++index_;
  }
}

Expected<std::uint16_t> Cursor::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error_here(Syntax::EofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_ + k]));
    if (digit < 0) valid = false;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!valid) return std::unexpected(error_here(Syntax::InvalidEscape));
  return static_cast<std::uint16_t>(value);
}

Expected<void> Cursor::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error_here(Syntax::EofWhileParsingString));
  const char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error_here(Syntax::InvalidEscape));
  }

  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first).error());
  const std::uint16_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return std::unexpected(error_here(Syntax::LoneLeadingSurrogateInHexEscape));
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    text::append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return std::unexpected(error_here(Syntax::EofWhileParsingString));
    if (text_[index_++] != expected) {
      return std::unexpected(error_here(Syntax::UnexpectedEndOfHexEscape));
    }
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second).error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error_here(Syntax::LoneLeadingSurrogateInHexEscape));
  }
  text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)));
  return {};
}

// Skipping checks the grammar only: escapes need not form valid code points, and the text is
// not decoded.
Expected<void> Cursor::ignore_string() {
  while (true) {
    if (index_ >= text_.size()) return std::unexpected(error_here(Syntax::EofWhileParsingString));
    const unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= text_.size()) {
        return std::unexpected(error_here(Syntax::EofWhileParsingString));
      }
      const char e = text_[index_++];
      if (e == 'u') {
        auto hex = decode_hex_escape();
        if (!hex) return std::unexpected(std::move(hex).error());
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return std::unexpected(error_here(Syntax::InvalidEscape));
      }
      continue;
    }
    if (c < 0x20) return std::unexpected(error_here(Syntax::ControlCharacterWhileParsingString));
    ++index_;
  }
}

Expected<void> Cursor::ignore_number() {
  const std::optional<unsigned char> first = peek_raw();
  if (first) ++index_;
  if (first == '0') {
    if (auto next = peek_raw(); next && is_digit(*next)) {
      return std::unexpected(error_at_peek(Syntax::InvalidNumber));
    }
  } else if (first && *first >= '1' && *first <= '9') {
    while (auto c = peek_raw()) {
      if (!is_digit(*c)) break;
      ++index_;
    }
  } else {
    return std::unexpected(error_here(Syntax::InvalidNumber));
  }
  if (peek_raw() == '.') {
    ++index_;
    bool any_digit = false;
    while (auto c = peek_raw()) {
      if (!is_digit(*c)) break;
      any_digit = true;
      ++index_;
    }
    if (!any_digit) return std::unexpected(error_at_peek(Syntax::InvalidNumber));
  }
  if (auto e = peek_raw(); e && (*e == 'e' || *e == 'E')) {
    ++index_;
    if (auto sign = peek_raw(); sign && (*sign == '+' || *sign == '-')) ++index_;
    const std::optional<unsigned char> digit = peek_raw();
    if (digit) ++index_;
    if (!digit || !is_digit(*digit)) return std::unexpected(error_here(Syntax::InvalidNumber));
    while (auto c = peek_raw()) {
      if (!is_digit(*c)) break;
      ++index_;
    }
  }
  return {};
}

}  // namespace tolvane::json
