#include "protocol/ts_tokenizer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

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

// The correctly rounded value of a decimal run; runs too large or too small for a double
// become an infinity or zero of the same sign.
double decimal_value(std::string_view run) {
  double value = 0.0;
  const auto result = std::from_chars(run.data(), run.data() + run.size(), value);
  if (result.ec != std::errc::result_out_of_range) return value;
  const bool negative = run.starts_with('-');
  const std::string_view digits = run.substr(negative ? 1 : 0);
  const std::string_view whole = digits.substr(0, digits.find('.'));
  const bool large = whole.find_first_not_of('0') != std::string_view::npos;
  value = large ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

std::string render_number(double value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return json::float_text(value);
}

TsToken token(TsToken::Kind kind) {
  TsToken t;
  t.kind = kind;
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

// A backslash makes the next character literal, whatever it is: models write "\n" meaning the
// letter and "\"" meaning the quote, and nothing else needs escaping here.
TsToken TsTokenizer::read_string() {
  TsToken t = token(TsToken::StringLiteral);
  ++pos_;
  while (pos_ < chars_.size()) {
    char32_t c = chars_[pos_++];
    if (c == U'"') break;
    if (c == U'\\') {
      if (pos_ >= chars_.size()) break;
      c = chars_[pos_++];
    }
    text::append_utf8(t.text, c);
  }
  return t;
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
  TsToken t = token(TsToken::Identifier);
  t.text = std::move(word);
  return t;
}

// Runs of digits, "-" and "." that are not one decimal number (dates, versions, a lone "-")
// are words. There is no exponent: in 1e5 the number is 1.
TsToken TsTokenizer::read_number() {
  const std::size_t start = pos_;
  while (pos_ < chars_.size() && is_number_char(chars_[pos_])) ++pos_;
  std::string run;
  for (std::size_t i = start; i < pos_; ++i) run.push_back(static_cast<char>(chars_[i]));
  if (!is_decimal(run)) {
    TsToken t = token(TsToken::Identifier);
    t.text = std::move(run);
    return t;
  }
  TsToken t = token(TsToken::NumberLiteral);
  t.number = decimal_value(run);
  return t;
}

}  // namespace tolvane::protocol
