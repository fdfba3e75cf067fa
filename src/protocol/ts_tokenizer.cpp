#include "protocol/ts_tokenizer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "json/number_text.h"
#include "text/debug_quote.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

constexpr std::array<std::string_view, 14> kKindNames = {
    "Identifier",   "Equals",     "StringLiteral", "NumberLiteral", "BooleanLiteral",
    "OpenParen",    "CloseParen", "OpenBrace",     "CloseBrace",    "OpenBracket",
    "CloseBracket", "Comma",      "Null",          "EOF",
};

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_'; }
bool is_number_char(char32_t c) { return is_ascii_digit(c) || c == U'-' || c == U'.'; }

// One optional leading "-", then digits with at most one ".", at least one digit in all.
bool is_decimal(std::string_view run) {
  if (run.starts_with('-')) run.remove_prefix(1);
  std::size_t digits = 0;
  std::size_t points = 0;
  for (char c : run) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

// The power of ten just above a nonzero number's magnitude: m for a value in [10^(m-1), 10^m).
// Only its sign matters, so the exponent saturates far beyond a double's range.
long long order_of_magnitude(std::string_view number) {
  if (number.starts_with('-')) number.remove_prefix(1);
  const std::size_t marker = number.find_first_of("eE");
  long long exponent = 0;
  if (marker != std::string_view::npos) {
    std::string_view digits = number.substr(marker + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
    number = number.substr(0, marker);
  }
  const std::size_t point = std::min(number.find('.'), number.size());
  const std::size_t first = number.find_first_not_of("0.");
  if (first == std::string_view::npos) return 0;  // zero never leaves the range
  const long long position = first < point ? static_cast<long long>(point - first)
                                           : -static_cast<long long>(first - point - 1);
  return position + exponent;
}

// The correctly rounded value of a number's text; numbers too large or too small for a double
// become an infinity or zero of the same sign.
double number_value(std::string_view number) {
  double value = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec != std::errc::result_out_of_range) return value;
  value = order_of_magnitude(number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return number.starts_with('-') ? -value : value;
}

int hex_digit(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

// The code unit of the four hex digits at `at`, when there are four.
std::optional<char32_t> hex_unit(std::u32string_view chars, std::size_t at) {
  if (at > chars.size() || chars.size() - at < 4) return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit(chars[at + i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

// Whether everything from `at` to the end of the input could still grow into an escape
// "\uXXXX": a streamed body can stop anywhere, also inside an escape.
bool is_cut_unicode_escape(std::u32string_view chars, std::size_t at) {
  const std::u32string_view rest = chars.substr(std::min(at, chars.size()));
  if (rest.size() >= 6) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool fits = i == 0   ? rest[i] == U'\\'
                      : i == 1 ? rest[i] == U'u'
                               : hex_digit(rest[i]) >= 0;
    if (!fits) return false;
  }
  return true;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The character a backslash gives before `c` other than "u": the JSON escapes keep their
// meaning, any other character stands for itself.
char32_t escaped_char(char32_t c) {
  switch (c) {
    case U'b': return U'\b';
    case U'f': return U'\f';
    case U'n': return U'\n';
    case U'r': return U'\r';
    case U't': return U'\t';
    default: return c;
  }
}

std::string render_number(double value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return json::float_text(value);
}

TsToken token(TsToken::Kind kind, std::string text = {}) {
  TsToken t;
  t.kind = kind;
  t.text = std::move(text);
  return t;
}

}  // namespace

std::string render_token(const TsToken& token) {
  std::string out(kKindNames[token.kind]);
  std::string payload;
  switch (token.kind) {
    case TsToken::Identifier:
    case TsToken::StringLiteral:
      payload = text::debug_quote(token.text);
      break;
    case TsToken::NumberLiteral:
      payload = render_number(token.number);
      break;
    case TsToken::BooleanLiteral:
      payload = token.boolean ? "true" : "false";
      break;
    default:
      return out;
  }
  out += '(';
  out += payload;
  out += ')';
  return out;
}

TsToken TsTokenizer::next_token() {
  while (true) {
    while (pos_ < chars_.size() && text::is_space(chars_[pos_])) ++pos_;
    token_start_ = pos_;
    if (pos_ >= chars_.size()) return token(TsToken::Eof);
    const char32_t c = chars_[pos_];
    switch (c) {
      case U'(': ++pos_; return token(TsToken::OpenParen);
      case U')': ++pos_; return token(TsToken::CloseParen);
      case U'{': ++pos_; return token(TsToken::OpenBrace);
      case U'}': ++pos_; return token(TsToken::CloseBrace);
      case U'[': ++pos_; return token(TsToken::OpenBracket);
      case U']': ++pos_; return token(TsToken::CloseBracket);
      case U',': ++pos_; return token(TsToken::Comma);
      case U':':
      case U'=': ++pos_; return token(TsToken::Equals);
      case U'"': return read_string();
      default: break;
    }
    if (is_ascii_letter(c) || c == U'_') return read_word();
    if (is_number_char(c)) return read_number();
    ++pos_;  // starts no token
  }
}

// Inside double quotes the JSON escapes mean what they mean in JSON, so a model's JSON reads as
// the JSON it is; a backslash before any other character drops and makes that character literal.
// A string that the model left open ends with its text, before anything the reader added.
TsToken TsTokenizer::read_string() {
  const std::u32string_view chars = pos_ < text_end_ ? chars_.substr(0, text_end_) : chars_;
  TsToken t = token(TsToken::StringLiteral);
  ++pos_;
  while (pos_ < chars.size()) {
    const char32_t c = chars[pos_++];
    if (c == U'"') break;
    if (c != U'\\') {
      text::append_utf8(t.text, c);
    } else if (pos_ < chars.size() && chars[pos_] == U'u') {
      read_unicode_escape(chars, t.text);
    } else if (pos_ < chars.size()) {
      text::append_utf8(t.text, escaped_char(chars[pos_++]));
    }
  }
  return t;
}

// "\uXXXX" at the backslash before the cursor, within `chars`. A surrogate pair is one character
// and a lone surrogate U+FFFD; without four hex digits the "u" stays a letter. An escape that the
// end of the text cuts short adds nothing: in a streamed body the rest of it is still to come.
void TsTokenizer::read_unicode_escape(std::u32string_view chars, std::string& out) {
  if (is_cut_unicode_escape(chars, pos_ - 1)) {
    pos_ = chars.size();
    return;
  }
  ++pos_;  // the "u"
  const std::optional<char32_t> unit = hex_unit(chars, pos_);
  if (!unit) {
    out += 'u';
    return;
  }
  pos_ += 4;
  if (is_high_surrogate(*unit)) {
    if (is_cut_unicode_escape(chars, pos_)) {
      pos_ = chars.size();
      return;
    }
    const bool escape_follows =
        pos_ + 1 < chars.size() && chars[pos_] == U'\\' && chars[pos_ + 1] == U'u';
    const std::optional<char32_t> low = escape_follows ? hex_unit(chars, pos_ + 2) : std::nullopt;
    if (low && is_low_surrogate(*low)) {
      pos_ += 6;
      text::append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      return;
    }
  }
  const bool surrogate = is_high_surrogate(*unit) || is_low_surrogate(*unit);
  text::append_utf8(out, surrogate ? text::kReplacementCharacter : *unit);
}

TsToken TsTokenizer::read_word() {
  const std::size_t start = pos_;
  while (pos_ < chars_.size() && is_word_char(chars_[pos_])) ++pos_;
  std::string word;
  for (std::size_t i = start; i < pos_; ++i) word.push_back(static_cast<char>(chars_[i]));
  if (word == "true" || word == "false") {
    TsToken t = token(TsToken::BooleanLiteral);
    t.boolean = word == "true";
    return t;
  }
  if (word == "null") return token(TsToken::Null);
  return token(TsToken::Identifier, std::move(word));
}

// Runs of digits, "-" and "." that are not one decimal number (dates, versions, a lone "-")
// are words.
TsToken TsTokenizer::read_number() {
  const std::size_t start = pos_;
  while (pos_ < chars_.size() && is_number_char(chars_[pos_])) ++pos_;
  std::string run;
  for (std::size_t i = start; i < pos_; ++i) run.push_back(static_cast<char>(chars_[i]));
  if (!is_decimal(run)) return token(TsToken::Identifier, std::move(run));
  const std::size_t exponent_end = end_of_exponent();
  for (std::size_t i = pos_; i < exponent_end; ++i) run.push_back(static_cast<char>(chars_[i]));
  pos_ = exponent_end;
  TsToken t = token(TsToken::NumberLiteral);
  t.number = number_value(run);
  return t;
}

// A JSON exponent after a decimal number ("1e5", "2.5E-3", "-1e+2") belongs to it, unless more
// of a word or number follows it (a hash such as 3e4a1f stays 3 and a word). An exponent that
// the end of the input cuts short ("1e", "1e-") is left out of the value: in a streamed body
// its digits are still to come.
std::size_t TsTokenizer::end_of_exponent() const {
  std::size_t at = pos_;
  if (at >= chars_.size() || (chars_[at] != U'e' && chars_[at] != U'E')) return pos_;
  ++at;
  if (at < chars_.size() && (chars_[at] == U'+' || chars_[at] == U'-')) ++at;
  const std::size_t digits = at;
  while (at < chars_.size() && is_ascii_digit(chars_[at])) ++at;
  if (at == chars_.size()) return at;
  if (at == digits) return pos_;
  return is_word_char(chars_[at]) || is_number_char(chars_[at]) ? pos_ : at;
}

}  // namespace tolvane::protocol
