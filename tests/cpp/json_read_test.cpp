/*
 * Tests the JSON reader. parse is checked for error messages with line and column, the nesting
 * limit, the kind each number keeps, string escapes, repeated keys and a 100000-member object.
 * Cursor is checked for record-style reading in a fixed order: peek, enter, next_key or
 * next_element, then read or skip each value, leave_object or leave_array, and finish. Buffered
 * values and describe wording are checked too. Errors hold a message and a position that to_string
 * appends. A random test feeds arbitrary bytes to both parse and skip_value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/cursor.h"
#include "json/describe.h"
#include "json/read.h"

namespace tolvane::json {
namespace {

// Both outcomes become one string: "ok: " plus the compact dump on success, or the error with its
// position on failure.
std::string error_text(std::string_view text) {
  auto result = parse(text);
  return result ? "ok: " + result->dump() : result.error().to_string();
}

TEST(JsonRead, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.8e308", "number out of range at line 1 column 8"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << "input: " << c.text;
}

TEST(JsonRead, NestingStopsAtTheDepthLimit) {
  // Up to kDepthLimit - 1 nested containers are accepted; one more fails at the bracket that
  // crosses the limit.
  const int deepest = Cursor::kDepthLimit - 1;
  EXPECT_TRUE(parse(std::string(deepest, '[') + std::string(deepest, ']')));
  // An object as the innermost container counts toward the limit just as an array does.
  EXPECT_TRUE(parse(std::string(deepest - 1, '[') + "{\"a\":1}" + std::string(deepest - 1, ']')));
  EXPECT_EQ(error_text(std::string(deepest + 1, '[') + std::string(deepest + 1, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way, without growing the stack.
  EXPECT_EQ(error_text(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // A run of '{' fails at its second character instead, because a key must be a string, long
  // before the depth matters.
  EXPECT_EQ(error_text(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
}

TEST(JsonRead, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Json::value_t kind;
    std::string dumped;
  };
  // Integers that fit u64 stay unsigned, and negative ones that fit i64 become signed. Anything
  // beyond those ranges becomes a float, as does anything with a fraction or exponent, even a
  // whole value: 1E2 dumps as 100.0. Underflow gives 0.0, and a zero with a huge exponent is 0.0
  // rather than out of range.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"42", Json::value_t::number_unsigned, "42"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"1.5", Json::value_t::number_float, "1.5"},
      {"1E2", Json::value_t::number_float, "100.0"},
      {"1e-2", Json::value_t::number_float, "0.01"},
      {"2.5e+3", Json::value_t::number_float, "2500.0"},
      {"0.1", Json::value_t::number_float, "0.1"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"0e99999999999", Json::value_t::number_float, "0.0"},
      {"123456789012345678901234567890", Json::value_t::number_float, "1.2345678901234568e+29"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(value->type(), c.kind) << c.text;
    EXPECT_EQ(value->dump(), c.dumped) << c.text;
  }
  // "-0" is read as a float, unlike "0", which is why its sign survives.
  auto negative_zero = parse("-0");
  ASSERT_TRUE(negative_zero);
  ASSERT_TRUE(negative_zero->is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

TEST(JsonRead, ValuesAndStrings) {
  struct Case {
    std::string text;
    Json expected;
  };
  // "\/" decodes to "/", and a surrogate pair of escapes becomes a single four-byte UTF-8
  // character.
  const Case cases[] = {
      {" \t\r\n null \n", nullptr},
      {"true", true},
      {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "a\"b\\c/d\b\f\n\r\t"},
      {"\"\\u00e9\\uD83D\\uDE00\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"[1, [], {}, \"x\"]", Json::array({1, Json::array(), Json::object(), "x"})},
      {"{\"b\": 1, \"a\": 2}", Json::object({{"b", 1}, {"a", 2}})},
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(value->dump(), c.expected.dump()) << c.text;
  }
  // Insertion order is kept; a repeated key keeps its first place and takes the later value.
  auto repeated = parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->dump(), "{\"a\":3,\"b\":2}");
}

// Objects past a few members are found through a hash index; the reading rules must not change
// there, in a value read directly or through a buffered one.
TEST(JsonRead, RepeatedKeysInLargeObjectsKeepTheirFirstPlace) {
  // Three members stay below the size where the hash index takes over, and 40 go past it.
  struct Row {
    std::string name;
    int members;  // distinct keys m0, m1, ... with their numbers as values, then the repeats
    std::vector<std::pair<std::string, Json>> repeats;
  };
  const Row rows[] = {
      {"small object", 3, {{"m0", "late"}, {"m2", "last"}}},
      {"indexed object", 40,
       {{"m0", "late"}, {"m39", "last"}, {"m17", Json::object({{"x", 1}})}, {"m0", "later"}}},
  };
  for (const Row& row : rows) {
    std::string text = "{";
    Json expected = Json::object();
    for (int i = 0; i < row.members; ++i) {
      const std::string key = "m" + std::to_string(i);
      text += "\"" + key + "\":" + std::to_string(i) + ",";
      expected[key] = i;
    }
    // Building expected with operator[] overwrites a repeated key in place, which is the rule the
    // reader must match.
    for (const auto& [key, value] : row.repeats) {
      text += "\"" + key + "\":" + value.dump() + ",";
      expected[key] = value;
    }
    // Replaces the final comma with the closing brace.
    text.back() = '}';

    auto value = parse(text);
    ASSERT_TRUE(value) << row.name << ": " << value.error().to_string();
    EXPECT_EQ(value->dump(), expected.dump()) << row.name;
    // The same text read as a Buffered value and converted with to_json must fold repeats in the
    // same way.
    Cursor cursor(text);
    auto buffered = cursor.read_buffered();
    ASSERT_TRUE(buffered) << row.name;
    EXPECT_EQ(buffered->to_json().dump(), expected.dump()) << row.name << " (buffered)";
  }
}

TEST(JsonRead, HugeObjectReadsAndRoundTrips) {
  constexpr int kMembers = 100'000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) text += ',';
    // Keys in an order unrelated to their text, with values of every kind.
    const int k = (i * 7919) % kMembers;
    text += "\"key " + std::to_string(k) + "\":";
    text += i % 3 == 0   ? std::to_string(i)
            : i % 3 == 1 ? "\"v" + std::to_string(i) + "\""
                         : std::string("[{\"n\":null}]");
  }
  text += "}";
  auto value = parse(text);
  ASSERT_TRUE(value) << value.error().to_string();
  ASSERT_EQ(value->size(), static_cast<std::size_t>(kMembers));
  // The dump must reproduce the input byte for byte, which shows that insertion order is kept.
  EXPECT_EQ(value->dump(), text);
  // Key 0 comes from i=0 (a number), key 7919 from i=1 (a string) and key 15838 from i=2 (an
  // array), one for each branch of the i % 3 choice.
  EXPECT_EQ(value->at("key 0").dump(), "0");
  EXPECT_EQ(value->at("key 7919").dump(), "\"v1\"");
  EXPECT_EQ(value->at("key 15838").dump(), R"([{"n":null}])");
  // k is always below kMembers, so this key was never written.
  EXPECT_FALSE(value->contains("key 100000"));
}

TEST(JsonCursor, BufferedValuesKeepRepeatedKeysInDocumentOrder) {
  // Buffered keeps every member as read, including both k members in order, and records Unsigned,
  // Signed and Float separately. to_json then folds the repeat as parse does, keeping k in first
  // place with its later value.
  Cursor cursor("{\"k\": 1, \"j\": [true, -2, 1.5], \"k\": \"x\"}");
  auto value = cursor.read_buffered();
  ASSERT_TRUE(value) << value.error().to_string();
  ASSERT_EQ(value->kind, Buffered::Kind::Object);
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "k");
  EXPECT_EQ(value->members[0].second.kind, Buffered::Kind::Unsigned);
  EXPECT_EQ(value->members[1].second.items[1].kind, Buffered::Kind::Signed);
  EXPECT_EQ(value->members[1].second.items[2].kind, Buffered::Kind::Float);
  EXPECT_EQ(value->members[2].second.string, "x");
  EXPECT_EQ(value->to_json().dump(), "{\"k\":\"x\",\"j\":[true,-2,1.5]}");
}

TEST(JsonCursor, SkipsDeepUnknownValuesWithoutRecursion) {
  // Two values 100000 levels deep: skipping them must not recurse.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string text = "{\"unknown\": " + deep + ", \"x\": {\"a\": [" + deep + "]}, \"y\": 7}";
  Cursor cursor(text);
  ASSERT_EQ(cursor.peek(), '{');
  ASSERT_TRUE(cursor.enter());
  bool first = true;
  std::vector<std::string> keys;
  while (true) {
    // next_key yields an empty optional at the closing brace, which ends the loop; the flag starts
    // true for the first key.
    auto key = cursor.next_key(first);
    ASSERT_TRUE(key) << key.error().to_string();
    if (!*key) break;
    keys.push_back(**key);
    if (**key == "y") {
      auto y = cursor.read_value();
      ASSERT_TRUE(y);
      EXPECT_EQ(*y, 7);
    } else {
      auto skipped = cursor.skip_value();
      ASSERT_TRUE(skipped) << skipped.error().to_string();
    }
  }
  EXPECT_TRUE(cursor.leave_object());
  EXPECT_TRUE(cursor.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"unknown", "x", "y"}));
}

TEST(JsonCursor, SkippingStillChecksSyntax) {
  struct Case {
    std::string text;
    std::string expected;  // empty: skipped cleanly
  };
  const Case cases[] = {
      {"{\"a\": [1, {\"b\": \"\\uD800\"}], \"c\": -1.5e3}", ""},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", ""},  // escapes are not decoded while skipping
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"tx", "expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Cursor cursor(c.text);
    auto skipped = cursor.skip_value();
    EXPECT_EQ(skipped ? "" : skipped.error().to_string(), c.expected) << "input: " << c.text;
  }
}

TEST(JsonCursor, InvalidTypeNamesWhatWasFound) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Scalars are consumed and described with their text, and the column falls after them. A
  // sequence or map is not consumed, so its column stays at 0. A syntax error met while reading
  // replaces the invalid-type message. A float is shown in the reader's form, so "-0" appears as
  // -0.0.
  const Case cases[] = {
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a map at line 1 column 4"},
      {" false", "invalid type: boolean `false`, expected a map at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a map at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a map at line 1 column 3"},
      {"1e16", "invalid type: floating point `1e16`, expected a map at line 1 column 4"},
      {"-0", "invalid type: floating point `-0.0`, expected a map at line 1 column 2"},
      {"\"x\\n\\\"\"", "invalid type: string \"x\\n\\\"\", expected a map at line 1 column 7"},
      {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"{}", "invalid type: map, expected a map at line 1 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"]", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Cursor cursor(c.text);
    EXPECT_EQ(cursor.invalid_type("a map").to_string(), c.expected) << "input: " << c.text;
  }
}

TEST(JsonCursor, RecordStyleReading) {
  // A reader that stops early leaves the rest of an array as trailing characters, and a data
  // error raised at the end of a container is placed after its closing bracket.
  Cursor array("[\"a\", \"b\"]");
  ASSERT_TRUE(array.peek() == '[' && array.enter());
  bool first = true;
  ASSERT_TRUE(*array.next_element(first));
  ASSERT_TRUE(array.read_string("a string"));
  // Stopping after one element leaves ", "b"]" unread, and leave_array reports it as trailing
  // characters.
  EXPECT_EQ(array.leave_array().error().to_string(), "trailing characters at line 1 column 7");

  Cursor empty("[]");
  ASSERT_TRUE(empty.peek() == '[' && empty.enter());
  first = true;
  ASSERT_FALSE(*empty.next_element(first));
  // abandon_array places the given error after the closing bracket, which is column 2 for "[]".
  EXPECT_EQ(empty.abandon_array(Error{"invalid length 0, expected something"}).to_string(),
            "invalid length 0, expected something at line 1 column 2");

  Cursor nullable(" null");
  // read_null returns true only for null. On anything else it returns false and leaves the value
  // for the next read.
  EXPECT_TRUE(*nullable.read_null());
  Cursor not_null("\"x\"");
  EXPECT_FALSE(*not_null.read_null());
  EXPECT_EQ(*not_null.read_string("a string"), "x");
  Cursor wrong("[true]");
  // A container of the wrong kind is not consumed, so the error sits at column 0.
  EXPECT_EQ(wrong.read_string("a string").error().to_string(),
            "invalid type: sequence, expected a string at line 1 column 0");
  Cursor boolean(" false");
  EXPECT_FALSE(*boolean.read_bool("a boolean"));
}

TEST(JsonDescribe, NamesValuesInTheReadersWords) {
  struct Case {
    Json value;
    std::string expected;
  };
  // The wording matches invalid_type's messages. Whole floats get ".0", and 1e-7 keeps its
  // exponent form.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {std::uint64_t{5}, "integer `5`"},
      {std::int64_t{-5}, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {"x\ty", "string \"x\\ty\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(describe(Buffered::from_float(1e-7)), "floating point `1e-7`");
  // An error with no position prints only its message.
  EXPECT_EQ(Error{"plain"}.to_string(), "plain");
}

TEST(JsonRead, AnyByteSequenceGivesAValueOrAnError) {
  std::mt19937 random(12345);
  // Even rounds draw from an alphabet of JSON tokens plus a few invalid bytes, and odd rounds from
  // all 256 byte values. Lengths run from 0 to 39.
  const std::string alphabet = "[]{}\",:\\u0123456789-+.eEtrufalsn \n\t\xff\xc3\xa9\x01";
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      text.push_back(round % 2 ? static_cast<char>(random() % 256)
                               : alphabet[random() % alphabet.size()]);
    }
    auto result = parse(text);
    // The only requirement is that each input ends in a value or an error with a non-empty
    // message, without crashing.
    if (!result) EXPECT_FALSE(result.error().message.empty()) << text;
    // skip_value's result is ignored: it only has to return on any input.
    Cursor cursor(text);
    (void)cursor.skip_value();
  }
}

}  // namespace
}  // namespace tolvane::json
