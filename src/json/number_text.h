#pragma once
// Number text as our JSON writers emit it: integers in decimal, floats in their shortest
// round-trip digits laid out the way Rust's `ryu` crate lays them out, so that text we write
// matches, byte for byte, text written by the engines we interoperate with.
#include <cstdint>
#include <string>

namespace tolvane::json {

// Shortest digits that read back as `value`, with ".0" on whole values below 1e16 ("1.0",
// "1000000000000000.0"), plain decimals for 1e-5 <= |value| < 1e16 ("12.34", "0.00001") and
// exponent form outside that range ("1e16", "1.5e-7", "-1.234e33"). Zero keeps its sign ("-0.0").
// `value` must be finite: JSON has no text for NaN or infinity, and the writers emit `null` for
// them before ever asking for digits.
std::string float_text(double value);
void append_float_text(std::string& out, double value);

std::string integer_text(std::int64_t value);
std::string integer_text(std::uint64_t value);
void append_integer_text(std::string& out, std::int64_t value);
void append_integer_text(std::string& out, std::uint64_t value);

}  // namespace tolvane::json
