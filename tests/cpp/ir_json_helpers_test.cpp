/*
 * Table-driven tests of the IR JSON helpers. Each row parses its input with the local parse
 * helper, runs one helper, and compares the compact written result with the expected text.
 * Expected texts fix key order as well as content, because compact output keeps the order in which
 * keys are stored. The rows show how merge_json combines two values, how remap_keys moves
 * top-level keys to nested paths, how insert_at_path writes down a key path, and how
 * values_at_paths collects values named by field descriptors.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/json_helpers.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::ir {
namespace {

// A text that fails to parse is reported as a test failure that shows the text. A default Json is
// then returned, so the row still runs instead of dereferencing an empty result.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TEST(IrJsonHelpers, MergeJson) {
  struct Case {
    std::string_view first;
    std::string_view second;
    std::string_view expected;  // compact, keys in order
  };
  // Objects merge key by key, recursively, and the second value wins on a shared key. Arrays are
  // replaced whole, so [1,2] and [3] give [3]. A null in the second value overrides the first.
  // When either side is not an object, the second value replaces the first outright.
  const Case cases[] = {
      {R"({"a": 1, "b": {"x": 1, "y": 2}})", R"({"b": {"y": 3, "z": 4}, "c": 5})",
       R"({"a":1,"b":{"x":1,"y":3,"z":4},"c":5})"},
      {R"({"a": [1, 2]})", R"({"a": [3]})", R"({"a":[3]})"},
      {R"({"a": 1})", R"({"a": null})", R"({"a":null})"},
      {R"({"a": 1})", "5", "5"},
      {"5", R"({"a": 1})", R"({"a":1})"},
      {R"({"a": {"x": 1}})", R"({"a": "s"})", R"({"a":"s"})"},
      {R"({"a": "s"})", R"({"a": {"x": 1}})", R"({"a":{"x":1}})"},
      {R"({"p": {"q": {"r": 1, "s": 2}}, "z": 0})", R"({"p": {"q": {"s": 3}}})", R"({"p":{"q":{"r":1,"s":3}},"z":0})"},
      {"{}", "{}", "{}"},
      {"null", "null", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(merge_json(parse(c.first), parse(c.second))), c.expected)
        << c.first << " + " << c.second;
  }
}

TEST(IrJsonHelpers, RemapKeys) {
  PathMap addr;
  addr.insert_or_assign("addr_city", {"addr", "city"});
  addr.insert_or_assign("addr_zip", {"addr", "zip"});
  PathMap nested_a;
  nested_a.insert_or_assign("a_b", {"a", "b"});
  PathMap discarding;
  // An empty path drops its key from the result, as the "gone" row shows.
  discarding.insert_or_assign("gone", {});
  const PathMap none;
  struct Case {
    std::string_view value;
    const PathMap* paths;
    std::string_view expected;
  };
  // Order decides collisions. In {"a":1,"a_b":2} the scalar 1 is replaced by the object {"b":2}.
  // Reversed, the later "a":1 overwrites the built object. The nested object takes the position of
  // the first mapped key, so n, addr, m keep their order. Values that are not objects pass through
  // unchanged.
  const Case cases[] = {
      {R"({"addr_city": "Oslo", "addr_zip": "0150", "n": 1})", &addr, R"({"addr":{"city":"Oslo","zip":"0150"},"n":1})"},
      {R"({"addr_city": "Oslo", "addr_zip": "0150", "n": 1})", &none, R"({"addr_city":"Oslo","addr_zip":"0150","n":1})"},
      // A scalar in the way becomes an object; a later scalar replaces an object.
      {R"({"a": 1, "a_b": 2})", &nested_a, R"({"a":{"b":2}})"},
      {R"({"a_b": 2, "a": 1})", &nested_a, R"({"a":1})"},
      {R"({"n": 1, "addr_zip": "z", "m": 2, "addr_city": "c"})", &addr, R"({"n":1,"addr":{"zip":"z","city":"c"},"m":2})"},
      // Only top-level keys are looked up.
      {R"({"x": {"addr_city": "Oslo"}})", &addr, R"({"x":{"addr_city":"Oslo"}})"},
      {R"({"gone": 1, "kept": 2})", &discarding, R"({"kept":2})"},
      {"[1, 2]", &addr, "[1,2]"},
      {R"("x")", &addr, R"("x")"},
      {"{}", &addr, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(remap_keys(parse(c.value), *c.paths)), c.expected) << c.value;
  }
}

TEST(IrJsonHelpers, InsertAtPath) {
  struct Case {
    std::string_view object;
    std::vector<std::string> path;
    std::string_view expected;
  };
  // An existing key is replaced in place and a new key is appended. A scalar or array in the way
  // is replaced by an object, so "0" becomes a key, not an index. An empty path leaves the object
  // untouched, and a null root becomes an object.
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", {"a"}, R"({"a":"v","b":2})"},
      {R"({"a": 1, "b": 2})", {"c"}, R"({"a":1,"b":2,"c":"v"})"},
      {R"({"a": 1, "b": 2})", {"a", "x", "y"}, R"({"a":{"x":{"y":"v"}},"b":2})"},
      {R"({"a": {"k": 0}})", {"a", "x"}, R"({"a":{"k":0,"x":"v"}})"},
      {R"({"a": [1]})", {"a", "0"}, R"({"a":{"0":"v"}})"},
      {R"({"a": 1})", {}, R"({"a":1})"},
      {"null", {"a"}, R"({"a":"v"})"},
  };
  for (const Case& c : cases) {
    Json object = parse(c.object);
    insert_at_path(object, c.path, Json("v"));
    // The path size is printed because std::vector has no stream operator.
    EXPECT_EQ(json::compact(object), c.expected) << c.object << " at " << c.path.size() << " keys";
  }
}

TEST(IrJsonHelpers, ValuesAtPaths) {
  const std::vector<FieldDescriptor> fields = {
      {"addr_city", {"addr", "city"}, "string", std::nullopt, false},
      {"addr_zip", {"addr", "zip"}, "string", std::nullopt, false},
      {"n", {"n"}, "number", std::nullopt, true},
  };
  struct Case {
    std::string_view value;
    std::string_view expected;  // name=value pairs, compact values
  };
  // Results come in descriptor order, not document order: n is first in the third document but
  // last in the output. A missing key, or a path blocked by a non-object such as "addr":"x",
  // yields nothing. An explicit null is reported, and a value of any type is returned as it is.
  const Case cases[] = {
      {R"({"addr": {"city": "Oslo"}})", R"(addr_city="Oslo")"},
      {R"({"addr": "x"})", ""},
      {R"({"n": null, "addr": {"zip": {"p": [1]}, "city": 2}})", R"(addr_city=2 addr_zip={"p":[1]} n=null)"},
      {"[1]", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    std::string found;
    for (const auto& [name, value] : values_at_paths(parse(c.value), fields)) {
      // Pairs are joined with single spaces and no leading space, so an empty result compares
      // equal to "".
      found += (found.empty() ? "" : " ") + name + "=" + json::compact(value);
    }
    EXPECT_EQ(found, c.expected) << c.value;
  }
}

}  // namespace
}  // namespace tolvane::ir
