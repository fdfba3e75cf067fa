#pragma once
// The value rules of conditions: truthiness, strict equality and ordering. Ordering compares
// numbers when both sides read as numbers (a string holding a decimal literal counts) and text
// otherwise, byte by byte.
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tolvane::eval {

// null, false, zero (of any representation), "", "0" and "false" are false; everything else,
// also an empty array or object, is true.
bool is_truthy(const Json& value);

// Kinds must match; integers never equal floats (1 is not 1.0); objects ignore key order.
bool json_values_equal(const Json& a, const Json& b);

enum class Ordering { Less, Greater, LessOrEqual, GreaterOrEqual };

// The ordering operator written as "<", ">", "<=" or ">=", if it is one.
std::optional<Ordering> ordering_from_text(std::string_view op);

// Any comparison that involves NaN is false.
bool compare_ordered(const Json& left, Ordering ordering, const Json& right);

// A whole text read as a decimal floating-point literal: an optional sign, then "inf",
// "infinity" or "nan" in any case, or digits with at most one point (".5" and "5." count) and an
// optional exponent. Nothing else, not even surrounding blanks. Out-of-range values become an
// infinity or zero.
std::optional<double> parse_float_literal(std::string_view text);

}  // namespace tolvane::eval
