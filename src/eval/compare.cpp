/*
 * Implements the value rules that conditions use: truthiness, strict equality handed to
 * json::equal, and ordered comparison. An ordered comparison first tries to read both sides as
 * numbers. Numbers are read by parse_float_literal, which checks the whole text by hand before
 * handing it to from_chars. It calls decimal_magnitude only when from_chars reports a value out of
 * range, to choose between an infinity and a signed zero. When either side does not read as a
 * number, both sides become text (a string's own characters, anything else its compact JSON) and
 * are compared as bytes.
 */
#include "eval/compare.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "json/equal.h"
#include "json/write.h"

namespace tolvane::eval {
namespace {

// lower_word must already be lower case; only the ASCII letters A to Z in text are folded, so any
// other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the first significant digit of a validated literal whose mantissa
// holds a non-zero digit, saturated far beyond what a double can hold.
std::int64_t decimal_magnitude(std::string_view mantissa, std::string_view exponent) {
  // Capping exp keeps exp * 10 + 9 from overflowing on a very long exponent; any value near the
  // cap is far outside the range of a double in either direction.
  constexpr std::int64_t kSaturation = 1'000'000;
  const std::size_t point = mantissa.find('.');
  const std::size_t whole_digits = point == std::string_view::npos ? mantissa.size() : point;
  // Worked example: mantissa "0.00123" with exponent "5" gives whole_digits 1 and position 3, so
  // the result is 1 - 3 - 1 + 5 = 2, and 0.00123e5 is indeed 123.
  std::int64_t position = 0;  // digits before the first non-zero one, the point not counted
  // The caller guarantees a non-zero digit; without one, position would count every digit and the
  // result would mean nothing.
  for (const char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++position;
  }
  std::int64_t exp = 0;
  bool negative = false;
  std::size_t i = 0;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    i = 1;
  }
  // The sign was skipped above, so every remaining character is a digit that parse_float_literal
  // has already checked.
  for (; i < exponent.size(); ++i) exp = std::min(exp * 10 + (exponent[i] - '0'), kSaturation);
  return static_cast<std::int64_t>(whole_digits) - position - 1 + (negative ? -exp : exp);
}

std::optional<double> numeric_view(const Json& value) {
  // Integers are converted to double, so 3 and 3.0 compare as equal numbers here even where strict
  // equality says they differ.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float_literal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string text_view(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A non-string that is not a number, such as an array, compares by its JSON text, so [1]
  // compares as the bytes "[1]".
  return json::compact(value);
}

template <class T>
bool apply(const T& left, Ordering ordering, const T& right) {
  switch (ordering) {
    case Ordering::Less: return left < right;
    case Ordering::Greater: return left > right;
    case Ordering::LessOrEqual: return left <= right;
    case Ordering::GreaterOrEqual: return left >= right;
  }
  // This is reached only for a value outside the four enumerators.
  return false;
}

}  // namespace

std::optional<double> parse_float_literal(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  // At most one sign is taken, so "+-1" fails later because '-' is neither a digit nor a point.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The words are checked after the sign, so "-Infinity" gives negative infinity.
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign before nan is accepted and then dropped.
  if (equals_ignoring_ascii_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t digits = 0;
  bool nonzero = false;
  bool point = false;
  // This loop stops at the first character that is not a digit or the first point. A second point
  // therefore ends the mantissa, and the check below rejects it because it is not 'e' or 'E'.
  for (; i < rest.size(); ++i) {
    if (is_digit(rest[i])) {
      ++digits;
      nonzero = nonzero || rest[i] != '0';
    } else if (rest[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // This rejects "", "." and "-.", which have no digits.
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = rest.substr(0, i);
  std::string_view exponent;
  if (i < rest.size()) {
    // Anything after the mantissa must be a complete exponent: "1.5x", "1e" and "1e+" all give
    // nullopt.
    if (rest[i] != 'e' && rest[i] != 'E') return std::nullopt;
    exponent = rest.substr(i + 1);
    std::size_t j = (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) ? 1 : 0;
    if (j == exponent.size()) return std::nullopt;
    for (; j < exponent.size(); ++j) {
      if (!is_digit(exponent[j])) return std::nullopt;
    }
  }

  const double zero = negative ? -0.0 : 0.0;
  // An all-zero mantissa returns here without calling from_chars. That keeps "0e999999" from
  // reaching the range check, where decimal_magnitude needs a non-zero digit.
  if (!nonzero) return zero;
  // from_chars takes no "+", so read the text after the sign and apply the sign ourselves.
  double value = 0.0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // For an out-of-range value, a positive magnitude means overflow and anything else means
  // underflow. "1e400" has magnitude 400 and becomes infinity; "1e-400" has magnitude -400 and
  // becomes a signed zero.
  if (error == std::errc::result_out_of_range) {
    const bool large = decimal_magnitude(mantissa, exponent) > 0;
    if (!large) return zero;
    value = std::numeric_limits<double>::infinity();
  } else if (error != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  // The sign is applied only here, so "-1e400" becomes negative infinity.
  return negative ? -value : value;
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Every number kind is compared as a double, so 0, 0.0 and -0.0 are all false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Only these exact texts are false; "0.0", "FALSE" and " 0" are true.
      return !(text.empty() || text == "0" || text == "false");
    }
    // Arrays, objects and any other kind not listed above are true, even when empty.
    default: return true;
  }
}

bool json_values_equal(const Json& a, const Json& b) { return json::equal(a, b); }

// The match is exact, with no blanks allowed around the operator.
std::optional<Ordering> ordering_from_text(std::string_view op) {
  if (op == "<") return Ordering::Less;
  if (op == ">") return Ordering::Greater;
  if (op == "<=") return Ordering::LessOrEqual;
  if (op == ">=") return Ordering::GreaterOrEqual;
  return std::nullopt;
}

bool compare_ordered(const Json& left, Ordering ordering, const Json& right) {
  const auto left_number = numeric_view(left);
  const auto right_number = numeric_view(right);
  // Both sides must read as numbers for a numeric comparison. "10" < "9" is false here, although
  // it would be true as bytes. If either side is NaN, apply returns false. "abc" against 9 falls
  // through to text and compares "abc" with "9".
  if (left_number && right_number) return apply(*left_number, ordering, *right_number);
  // Strings compare as unsigned bytes, a prefix before what extends it.
  return apply(std::string_view(text_view(left)), ordering, std::string_view(text_view(right)));
}

}  // namespace tolvane::eval
