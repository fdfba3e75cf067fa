/*
 * Tests json::equal on scalars, numbers, containers and very deep values, and tests swap_remove on
 * objects. Every row in expect_rows is checked in both argument orders, so symmetry is part of
 * each case. Integers of either signedness compare by value, but an integer never equals a float,
 * and NaN equals nothing, not even itself. Arrays compare element by element in order, while
 * objects compare as sets of members regardless of order, including objects of 100000 members.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/equal.h"
#include "json/value.h"
#include "json/write.h"

namespace tolvane::json {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The name is printed on failure, and expected must hold for both a == b and b == a.
struct EqualRow {
  std::string name;
  Json a;
  Json b;
  bool expected;
};

void expect_rows(const std::vector<EqualRow>& rows) {
  for (const EqualRow& row : rows) {
    EXPECT_EQ(equal(row.a, row.b), row.expected) << row.name;
    EXPECT_EQ(equal(row.b, row.a), row.expected) << row.name << " (swapped)";
  }
}

TEST(JsonEqual, Scalars) {
  expect_rows({
      {"null", nullptr, nullptr, true},
      {"null is not false", nullptr, false, false},
      {"same bool", true, true, true},
      {"different bool", true, false, false},
      {"same string", "a", "a", true},
      {"different string", "a", "b", false},
      {"string is not number", "1", 1, false},
      {"bool is not number", true, 1, false},
  });
}

TEST(JsonEqual, Numbers) {
  expect_rows({
      {"unsigned equals signed", 5u, 5, true},
      {"unsigned zero equals signed zero", 0u, 0, true},
      {"different integers", 5u, 6, false},
      {"negative never equals unsigned", -1, kU64Max, false},
      {"i64 max as both", std::numeric_limits<std::int64_t>::max(),
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), true},
      {"signed integer is not float", 1, 1.0, false},
      {"unsigned integer is not float", 1u, 1.0, false},
      {"same float", 1.5, 1.5, true},
      {"zeros of both signs", 0.0, -0.0, true},
      {"nan equals nothing", kNaN, kNaN, false},
  });
}

// Members m0..m(size-1) take their own number as value and are inserted backwards when reversed is
// set. changed_member gets -i-1 instead; for 17 that is -18, which no unchanged member can hold
// because all the others are non-negative. The default of -1 matches no member.
Json numbered_object(int size, bool reversed, int changed_member = -1) {
  Json object = Json::object();
  for (int k = 0; k < size; ++k) {
    const int i = reversed ? size - 1 - k : k;
    object["m" + std::to_string(i)] = i == changed_member ? -i - 1 : i;
  }
  return object;
}

TEST(JsonEqual, Containers) {
  expect_rows({
      {"same array", Json::array({1, "x"}), Json::array({1u, "x"}), true},
      {"array order matters", Json::array({1, 2}), Json::array({2, 1}), false},
      {"array length matters", Json::array({1}), Json::array({1, 1}), false},
      {"strict inside arrays", Json::array({1}), Json::array({1.0}), false},
      {"nan inside arrays", Json::array({kNaN}), Json::array({kNaN}), false},
      {"empty array is not empty object", Json::array(), Json::object(), false},
      {"member order ignored", Json::parse(R"({"a":1,"b":[2]})"),
       Json::parse(R"({"b":[2],"a":1})"), true},
      {"extra member", Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})"), false},
      {"different key", Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"a":1,"c":2})"),
       false},
      {"different nested value", Json::parse(R"({"a":{"x":[1,2]}})"),
       Json::parse(R"({"a":{"x":[1,3]}})"), false},
      {"many members in other order", numbered_object(40, false), numbered_object(40, true),
       true},
      {"many members, one differs", numbered_object(40, false), numbered_object(40, true, 17),
       false},
      {"huge objects in other order", numbered_object(100'000, false),
       numbered_object(100'000, true), true},
  });
}

// Built from the inside out, so building needs no recursion either.
Json deep_array(std::size_t depth, Json innermost) {
  // Each step moves the current value into a new one-element array, so no deep copy is ever made.
  Json value = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonEqual, DeepNestingDoesNotRecurse) {
  constexpr std::size_t kDepth = 100'000;
  // Only the innermost values sit in the table: copying a deep value would itself recurse.
  const std::vector<EqualRow> rows = {
      {"deep and equal", 1u, 1, true},
      {"deep, differs at the bottom", 1, 1.0, false},
  };
  // Both sides wrap their innermost value in 100000 arrays, so a difference sits only at the
  // bottom.
  for (const EqualRow& row : rows) {
    const Json a = deep_array(kDepth, row.a);
    const Json b = deep_array(kDepth, row.b);
    EXPECT_EQ(equal(a, b), row.expected) << row.name;
    EXPECT_EQ(equal(b, a), row.expected) << row.name << " (swapped)";
  }
}

TEST(JsonEqualSwapRemove, MovesLastMemberIntoPlace) {
  struct Row {
    std::string name;
    Json value;
    std::string_view key;
    bool removed;
    std::string expected;
  };
  // Removing a member moves the last member into its place. Taking b from a,b,c,d leaves a,d,c,
  // and removing the last member just drops it. A missing key, an empty object or a non-object
  // returns false and is left as it was.
  const std::vector<Row> rows = {
      {"first of three", Json::parse(R"({"a":1,"b":2,"c":3})"), "a", true, R"({"c":3,"b":2})"},
      {"middle of four", Json::parse(R"({"a":1,"b":2,"c":3,"d":4})"), "b", true,
       R"({"a":1,"d":4,"c":3})"},
      {"last", Json::parse(R"({"a":1,"b":2,"c":3})"), "c", true, R"({"a":1,"b":2})"},
      {"only member", Json::parse(R"({"a":1})"), "a", true, "{}"},
      {"nested value moves whole", Json::parse(R"({"a":1,"b":{"x":[1,"s"]}})"), "a", true,
       R"({"b":{"x":[1,"s"]}})"},
      {"missing key", Json::parse(R"({"a":1,"b":2})"), "z", false, R"({"a":1,"b":2})"},
      {"empty object", Json::object(), "a", false, "{}"},
      {"array", Json::parse("[1,2]"), "a", false, "[1,2]"},
      {"string", "a", "a", false, R"("a")"},
      {"null", nullptr, "a", false, "null"},
  };
  // Rows are copied so that each one can be changed in place.
  for (Row row : rows) {
    EXPECT_EQ(swap_remove(row.value, row.key), row.removed) << row.name;
    EXPECT_EQ(compact(row.value), row.expected) << row.name;
    if (row.value.is_object()) {
      // The moved member must still be found by its key, and the removed one must be gone.
      EXPECT_FALSE(row.value.contains(row.key)) << row.name;
      // Every remaining key must still be found after the move, which shows that the lookup
      // follows the member to its new place.
      for (const auto& [key, member] : row.value.items()) {
        EXPECT_TRUE(row.value.contains(key)) << row.name << " lost " << key;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::json
