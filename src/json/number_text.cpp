#include "json/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tolvane::json {
namespace {

// Whole values keep their digits up to this many places before switching to exponent form.
constexpr int kMaxPlainExponent = 16;
// Small values are written "0.000ddd" while their decimal exponent stays above this.
constexpr int kMinPlainExponent = -5;

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

}  // namespace

void append_float_text(std::string& out, double value) {
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out.append("0.0");
    return;
  }

  // The shortest round-trip digits come from the standard library in the form "d.ddde±xx";
  // the layout is ours, since neither printf nor to_chars offers the one we need.
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view text(buffer.data(), result.ptr - buffer.data());
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e_pos + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+'),
                  exponent_text.data() + exponent_text.size(), exponent);

  // With n digits d1..dn, `point` is the position of the decimal point relative to d1:
  // 10^(point-1) <= value < 10^point. `last` is the power of ten of dn.
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;
  const int last = point - n;

  if (last >= 0 && point <= kMaxPlainExponent) {
    out.append(digits);
    out.append(static_cast<std::size_t>(last), '0');
    out.append(".0");
  } else if (point > 0 && point <= kMaxPlainExponent) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > kMinPlainExponent && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits.front());
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

std::string float_text(double value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

void append_integer_text(std::string& out, std::int64_t value) { append_integer(out, value); }
void append_integer_text(std::string& out, std::uint64_t value) { append_integer(out, value); }

std::string integer_text(std::int64_t value) {
  std::string out;
  append_integer(out, value);
  return out;
}

std::string integer_text(std::uint64_t value) {
  std::string out;
  append_integer(out, value);
  return out;
}

}  // namespace tolvane::json
