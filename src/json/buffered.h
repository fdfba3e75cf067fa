#pragma once
// A parsed JSON value held the way the record readers need it before taking it apart: object
// members in document order with repeated keys kept, numbers kept as unsigned, negative or float.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tolvane::json {

struct Buffered {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Member = std::pair<std::string, Buffered>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<Buffered> items;    // Array
  std::vector<Member> members;    // Object

  static Buffered null() { return {}; }
  static Buffered from_bool(bool value);
  static Buffered from_unsigned(std::uint64_t value);
  static Buffered from_signed(std::int64_t value);
  static Buffered from_float(double value);
  static Buffered from_string(std::string value);
  static Buffered array(std::vector<Buffered> items = {});
  static Buffered object(std::vector<Member> members = {});

  // The plain value: a repeated key keeps its first position and takes its last value.
  Json to_json() const;
};

}  // namespace tolvane::json
