/*
 * Tests the forgiving reader for single values (`parse_ts_value`) and the body reader that takes
 * key lines or an object literal (`parse_assignment_object`, `parse_assignment_lines`). It also
 * tests how block bodies decode escapes and exponents, including bodies cut at any point while
 * streaming, the nesting bound `kMaxBodyNesting` that every form of nesting counts toward, and
 * survival on random input. Each table pairs an input with the exact value or error text expected.
 * The `PrintTo` overloads make gtest show values readably when a comparison fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/depth.h"
#include "json/equal.h"
#include "json/read.h"
#include "json/write.h"
#include "protocol/assignment_lines.h"
#include "protocol/orchestrator_body.h"
#include "protocol/ts_object.h"

namespace tolvane::protocol {

// Readable values in failure messages.
void PrintTo(const TsValue& value, std::ostream* out);

// gtest finds `PrintTo` by argument-dependent lookup, so these overloads sit in the types' own
// namespace and outside the anonymous one. Entries print in the map's own order.
void PrintTo(const TsMap& map, std::ostream* out) {
  *out << "{";
  bool first = true;
  for (const TsEntry& entry : map) {
    *out << (first ? "" : ", ") << entry.key << ": ";
    PrintTo(entry.value, out);
    first = false;
  }
  *out << "}";
}

// Strings print without escaping, and a call prints as its name followed by its argument map, e.g.
// run{}. Any other alternative prints as null.
void PrintTo(const TsValue& value, std::ostream* out) {
  if (const auto* s = value.get_if<std::string>()) {
    *out << '"' << *s << '"';
  } else if (const auto* n = value.get_if<double>()) {
    *out << *n;
  } else if (const auto* b = value.get_if<bool>()) {
    *out << (*b ? "true" : "false");
  } else if (const auto* a = value.get_if<TsArray>()) {
    *out << "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      *out << (i ? ", " : "");
      PrintTo((*a)[i], out);
    }
    *out << "]";
  } else if (const auto* m = value.get_if<TsMap>()) {
    PrintTo(*m, out);
  } else if (const auto* c = value.get_if<TsCall>()) {
    *out << c->name;
    PrintTo(c->args, out);
  } else {
    *out << "null";
  }
}

namespace {

// Builds a call value tersely for the expected side of the tables.
TsValue call(std::string name, TsMap args) { return TsCall{std::move(name), std::move(args)}; }

// Repeats the opening text n times with no closers, producing deliberately unclosed nesting.
std::string nested(std::string_view open, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += open;
  return text;
}

TEST(ProtocolTsValue, ReadsLiteralsCallsAndBareText) {
  struct Row {
    const char* input;
    TsValue expected;
  };
  // Bare words run together into strings such as "John Smith". Missing or extra commas are
  // tolerated, and unclosed brackets or calls close at the end of input. A duplicate key keeps its
  // last value. "5 apples" keeps only the number, and "True" stays a string. "'a, b'" stops at the
  // comma. "é" is dropped from a bare key, and "John-Smith" splits around the dash.
  const Row rows[] = {
      {R"({"a": 1, "b": [true, false, null], "c": {"d": "x"}, "e": -2.5})",
       TsMap{{"a", 1.0},
             {"b", TsArray{true, false, TsNull{}}},
             {"c", TsMap{{"d", "x"}}},
             {"e", -2.5}}},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\u0041")", "A"},
      {R"("one\ntwo")", "one\ntwo"},
      {"\"kept\nline\"", "kept\nline"},
      {"\"unterminated", "unterminated"},
      {"{a: 1 b: 2}", TsMap{{"a", 1.0}, {"b", 2.0}}},
      {"[1,,2,]", TsArray{1.0, 2.0}},
      {"{name: John Smith, age: 30}", TsMap{{"name", "John Smith"}, {"age", 30.0}}},
      {"{a: hello b: 2}", TsMap{{"a", "hello"}, {"b", 2.0}}},
      {"{a: [1, 2", TsMap{{"a", TsArray{1.0, 2.0}}}},
      {"search(query: cats, limit = 5)", call("search", {{"query", "cats"}, {"limit", 5.0}})},
      {"run()", call("run", {})},
      {"f(a: g(b: 1), \"c d\": x", call("f", {{"a", call("g", {{"b", 1.0}})}, {"c d", "x"}})},
      {"'hello world'", "hello world"},
      {"'a, b'", "a"},
      {"1e5", 100000.0},
      {"1.2.3", "1.2.3"},
      {"2024-01-15", "2024-01-15"},
      {"'2024-01-15'", "2024-01-15"},
      {"-", "-"},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"True", "True"},
      {"{a: 1, a: 2}", TsMap{{"a", 2.0}}},
      {"5 apples", 5.0},
      {"  null  ", TsNull{}},
      {"[\"x\" y z 3]", TsArray{"x", "y z", 3.0}},
      {"{key = [1 2 3]}", TsMap{{"key", TsArray{1.0, 2.0, 3.0}}}},
      {"{clé: 1}", TsMap{{"cl", 1.0}}},
      {"John-Smith", "John - Smith"},
  };
  for (const Row& row : rows) {
    const ParseResult<TsValue> actual = parse_ts_value(row.input);
    // `ASSERT` stops at the first unreadable row, because dereferencing its result afterwards
    // would be invalid.
    ASSERT_TRUE(actual.has_value()) << row.input << ": " << actual.error();
    EXPECT_EQ(*actual, row.expected) << row.input << "\n  got " << testing::PrintToString(*actual)
                                     << "\n  expected " << testing::PrintToString(row.expected);
  }
}

TEST(ProtocolTsValue, ReportsTheOffendingToken) {
  struct Row {
    const char* input;
    const char* expected;
  };
  // Error texts name the token kind. Numbers print with at least one decimal, and 1e16 prints in
  // exponent form. Numbers and true, false or null are refused as keys or argument names. A
  // positional argument after a named one is refused as well.
  const Row rows[] = {
      {"", "Unexpected token: EOF"},
      {")", "Unexpected token: CloseParen"},
      {": x", "Unexpected token: Equals"},
      {"{a: }", "Unexpected token: CloseBrace"},
      {"[1 =]", "Unexpected token: Equals"},
      {"f(1)", "Expected argument name, got: NumberLiteral(1.0)"},
      {"f(x: 1, 2.5)", "Expected argument name, got: NumberLiteral(2.5)"},
      {"f(true: 1)", "Expected argument name, got: BooleanLiteral(true)"},
      {"f(a 2)", "Expected '=' or ':', got: NumberLiteral(2.0)"},
      {"{a 1}", "Expected '=' or ':', got: NumberLiteral(1.0)"},
      {"{a b: 1}", "Expected '=' or ':', got: Identifier(\"b\")"},
      {R"({"k" "v\"x"})", R"(Expected '=' or ':', got: StringLiteral("v\"x"))"},
      {"{1: 2}", "Expected key, got: NumberLiteral(1.0)"},
      {"{false: 2}", "Expected key, got: BooleanLiteral(false)"},
      {"{a: b: c}", "Expected key, got: Equals"},
      {"{a: 0.5 (}", "Expected key, got: OpenParen"},
      {"{null: 1}", "Expected key, got: Null"},
      {"f(10000000000000000)", "Expected argument name, got: NumberLiteral(1e16)"},
  };
  for (const Row& row : rows) {
    const ParseResult<TsValue> actual = parse_ts_value(row.input);
    // The message after `ASSERT_FALSE` is evaluated only when the assertion fails, that is when
    // there is a value, so the dereference there is valid.
    ASSERT_FALSE(actual.has_value()) << row.input << " read as " << testing::PrintToString(*actual);
    EXPECT_EQ(actual.error(), row.expected) << row.input;
  }
}

// The string a call body {"s": "..."} gives for what the model wrote between the quotes.
TEST(ProtocolTsValue, EscapesInACallBody) {
  struct Row {
    const char* written;
    std::string expected;
  };
  const Row rows[] = {
      {R"(say \"hi\")", "say \"hi\""},
      {R"(C:\\dir)", "C:\\dir"},
      {R"(a\/b)", "a/b"},
      {R"(\b\f)", "\b\f"},
      {R"(line 1\nline 2)", "line 1\nline 2"},
      {R"(\r\n)", "\r\n"},
      {R"(a\tb)", "a\tb"},
      {R"(caf\u00e9 caf\u00E9)", "caf\u00e9 caf\u00e9"},
      {R"(\u0041\u20AC)", "A\u20ac"},
      {R"(nul \u0000.)", std::string("nul \0.", 6)},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\uD83D\uDE00!)", "\U0001F600!"},
      {R"(high \ud83d alone)", "high \uFFFD alone"},
      {R"(low \ude00 alone)", "low \uFFFD alone"},
      {R"(\ud83d\u0041)", "\uFFFDA"},
      {R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
      {R"(\ud83d\n)", "\uFFFD\n"},
      {R"(\u12)", "u12"},
      {R"(\u12zz)", "u12zz"},
      {R"(\uXYZW)", "uXYZW"},
      {R"(\q\'\a)", "q'a"},
      {R"(\é)", "é"},
  };
  for (const Row& row : rows) {
    // Each written text is placed between the quotes of a one-key body.
    const std::string body = std::string(R"({"s": ")") + row.written + "\"}";
    const ParseResult<TsValue> value = parse_block_body(body);
    ASSERT_TRUE(value.has_value()) << body << ": " << value.error();
    const Json json = ts_value_to_json(*value);
    ASSERT_TRUE(json.contains("s") && json["s"].is_string()) << body;
    EXPECT_EQ(json["s"].get<std::string>(), row.expected) << body;
  }
  // A JSON text reads as the value the JSON reader gives it.
  const std::string json_text =
      R"({"code": "def f():\n\treturn \"\\\\\"", "path": "a\/b", "ctl": "\b\f\r",)"
      R"( "text": "caf\u00e9 \ud83d\ude00", "nested": [{"k": "\u005c"}]})";
  const ParseResult<TsValue> value = parse_block_body(json_text);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_TRUE(json::equal(ts_value_to_json(*value), *json::parse(json_text)))
      << json::compact(ts_value_to_json(*value));
}

TEST(ProtocolTsValue, ExponentsInACallBody) {
  struct Row {
    std::string written;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow gives ±infinity and underflow gives 0. The smallest subnormal survives. An exponent
  // too large for any integer type still gives infinity, and a 400-digit mantissa with e-400 reads
  // exactly 1.
  const Row rows[] = {
      {"1e5", 1e5},          {"2.5E-3", 2.5e-3},  {"-1e+2", -100.0},     {"1E0", 1.0},
      {"0.1e1", 1.0},        {"-0.5e-1", -0.05},  {"1e-5", 1e-5},        {".5e1", 5.0},
      {"1e308", 1e308},      {"1e400", inf},      {"-1e400", -inf},      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324}, {"0e99999", 0.0},   {"1e99999999999999999999", inf},
      {"1" + std::string(400, '0') + "e-400", 1.0},
  };
  for (const Row& row : rows) {
    const std::string body = R"({"n": )" + row.written + "}";
    const ParseResult<TsValue> value = parse_block_body(body);
    ASSERT_TRUE(value.has_value()) << body << ": " << value.error();
    const TsValue* n = std::get<TsMap>(value->value).find("n");
    ASSERT_TRUE(n != nullptr && n->get_if<double>() != nullptr) << body;
    EXPECT_EQ(*n->get_if<double>(), row.expected) << body;
  }
  struct BodyRow {
    const char* body;
    const char* expected;  // compact JSON of the body's value
  };
  // Compact output writes 1e-5 as 0.00001 and whole doubles without a fraction. In the last row
  // each broken exponent splits into a number and a bare string: "1e5.5" becomes 1, "e5" and 0.5,
  // and "2e-x" becomes 2 and "e - x".
  const BodyRow bodies[] = {
      {R"({"lr": 1e-5, "steps": 1e5, "x": 2.5E-3, "y": -1e+2})",
       R"({"lr":0.00001,"steps":100000,"x":0.0025,"y":-100})"},
      {"lr: 1e-5\nsteps: 2E+3", R"({"lr":0.00001,"steps":2000})"},
      {"{f: train(lr = 3e-4)}", R"({"f":{"__kind":"call","name":"train","args":{"lr":0.0003}}})"},
      // Without digits, or running on into a word or number, it is no exponent.
      {"{a: [1e, 1e+, 2e-x, 3e4a1f, 1e5.5, 7E2_]}",
       R"({"a":[1,"e",1,"e",2,"e - x",3,"e4a1f",1,"e5",0.5,7,"E2_"]})"},
  };
  for (const BodyRow& row : bodies) {
    const ParseResult<TsValue> value = parse_block_body(row.body);
    ASSERT_TRUE(value.has_value()) << row.body << ": " << value.error();
    EXPECT_EQ(json::compact(ts_value_to_json(*value)), row.expected) << row.body;
  }
}

// A streamed body is read again at every chunk, cut anywhere: an escape or exponent that the cut
// leaves unfinished shows no stray letters, so every text read is a beginning of the final one
// and every number read is the final one or its part before the exponent.
TEST(ProtocolTsValue, EscapesAndExponentsCutByTheEndOfAStreamedBody) {
  const std::string body =
      R"({"text": "caf\u00e9 \ud83d\ude00 a\nb \"q\" \\ \/", "lr": 1e-5, "n": -2.5E+3})";
  const std::string final_text = "caf\u00e9 \U0001F600 a\nb \"q\" \\ /";
  // The text value's content lies between these two offsets. Every prefix ending in that range
  // must read a "text" that is a prefix of the final text.
  const std::size_t text_from = body.find(": \"") + 3;
  const std::size_t text_to = body.find("\", \"lr\"");
  struct Number {
    const char* key;
    std::string_view written;
    std::vector<double> readings;  // what a prefix may read, once it holds the first digit
  };
  // The exponent counts only once it is complete. Until then "1e-5" reads 1, and "-2.5E+3" reads
  // -2, then -2.5, then -2500.
  const Number numbers[] = {{"lr", "1e-5", {1.0, 1e-5}}, {"n", "-2.5E+3", {-2.0, -2.5, -2500.0}}};
  // Every prefix of the body is read, from one character up to the whole body.
  for (std::size_t end = 1; end <= body.size(); ++end) {
    const std::string prefix = body.substr(0, end);
    const std::optional<TsMap> entries = parse_block_entries_lenient(prefix);
    if (end >= text_from && end <= text_to) {
      ASSERT_TRUE(entries.has_value()) << prefix;
      const TsValue* text = entries->find("text");
      ASSERT_TRUE(text != nullptr && text->get_if<std::string>() != nullptr) << prefix;
      EXPECT_TRUE(final_text.starts_with(*text->get_if<std::string>()))
          << prefix << "\n  read " << *text->get_if<std::string>();
    }
    for (const Number& number : numbers) {
      // `digits` is the offset just past the first digit, after a leading minus sign. Prefixes are
      // checked from there through one character beyond the number.
      const std::size_t digits = body.find(number.written) + (number.written[0] == '-' ? 2 : 1);
      if (end < digits || end > digits + number.written.size()) continue;
      ASSERT_TRUE(entries.has_value()) << prefix;
      const TsValue* value = entries->find(number.key);
      ASSERT_TRUE(value != nullptr && value->get_if<double>() != nullptr) << prefix;
      EXPECT_NE(std::ranges::find(number.readings, *value->get_if<double>()),
                number.readings.end())
          << prefix << "\n  read " << *value->get_if<double>();
    }
  }
  // The whole body must read to the exact final values.
  const std::optional<TsMap> whole = parse_block_entries_lenient(body);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole->find("text")->get_if<std::string>(), final_text);
  EXPECT_EQ(*whole->find("lr")->get_if<double>(), 1e-5);
  EXPECT_EQ(*whole->find("n")->get_if<double>(), -2500.0);
}

TEST(ProtocolTsObject, ReadsBodiesByLinesOrAsObjectLiterals) {
  struct Row {
    const char* name;
    const char* input;
    TsMap expected;
  };
  // A tab counts four columns. A line with both a colon and an equals sign splits at the colon, so
  // "time = 10:30" gives the key "time = 10". A closing-brace line or a shallower line ends the
  // body. A string left open stops at the end of the body and drops a half-written escape.
  const Row rows[] = {
      {"empty body", "", {}},
      {"blank body", "  \n \t\n", {}},
      {"two key lines", "query: hello world\nlimit: 5",
       {{"query", "hello world"}, {"limit", 5.0}}},
      {"one line that only the line form reads", "title: Hello, world!",
       {{"title", "Hello, world!"}}},
      {"one line object literal", "a: 1, b: [x, y]", {{"a", 1.0}, {"b", TsArray{"x", "y"}}}},
      {"indented key falls back to the literal form", "a: 1\n  b: 2", {{"a", 1.0}, {"b", 2.0}}},
      {"deeper dash lines under an empty value", "items:\n  -a\n  - b",
       {{"items", TsArray{"a", "b"}}}},
      {"dash lines at the key's level read as a literal", "items:\n-a\n-b", {{"items", "- a - b"}}},
      {"bracket line at the key's level swallows later keys",
       "config:\n{\n\"x\": 1,\nmode: fast\n}\nafter: 2",
       {{"config", TsMap{{"x", 1.0}, {"mode", "fast"}}}}},
      {"parenthesised prose stays raw", "note: see (appendix)\nx: 1",
       {{"note", "see (appendix)"}, {"x", 1.0}}},
      {"call value", "action: run(task = build)\nx: 1",
       {{"action", call("run", {{"task", "build"}})}, {"x", 1.0}}},
      {"first line indented: body ends at a shallower line", "  a: 1\n  b: 2\nc: 3",
       {{"a", 1.0}, {"b", 2.0}}},
      {"closing brace line ends the body", "a: 1\n}\nb: 2", {{"a", 1.0}}},
      {"tab counts four columns", "parent:\n\tb: 1\n    c: 2",
       {{"parent", TsMap{{"b", 1.0}, {"c", 2.0}}}}},
      {"carriage returns", "a: 1\r\nb: two\r\n", {{"a", 1.0}, {"b", "two"}}},
      {"colon wins over equals", "time = 10:30\nz = 1", {{"time = 10", 30.0}, {"z", 1.0}}},
      {"keywords, quotes and numbers",
       "flag: true\nnone: null\nn: -3.5\nq: \"x: y\"\ns: 'single quoted'\ndate: 2024-01-15\n"
       "count: 5 apples\nday: '2024-01-15'",
       {{"flag", true},
        {"none", TsNull{}},
        {"n", -3.5},
        {"q", "x: y"},
        {"s", "single quoted"},
        {"date", "2024-01-15"},
        {"count", 5.0},
        {"day", "2024-01-15"}}},
      {"bracket values over several lines", "list: [1, 2,\n  3]\nobj: {a: 1\n}\nbad: [)\nw: 1",
       {{"list", TsArray{1.0, 2.0, 3.0}}, {"obj", TsMap{{"a", 1.0}}}, {"bad", "[)"}, {"w", 1.0}}},
      {"dash list of objects", "people:\n  - name: Ann\n    age: 30\n  - name: Bob\n  -",
       {{"people",
         TsArray{TsMap{{"name", "Ann"}, {"age", 30.0}}, TsMap{{"name", "Bob"}}, TsNull{}}}}},
      {"dash items opening brackets", "rows:\n  - {\n    a: 1\n    }\n  - {b: 2}\n  - {c: 3\n    d: 4",
       {{"rows", TsArray{TsMap{{"a", 1.0}}, TsMap{{"b", 2.0}}, TsMap{{"c", 3.0}, {"d", 4.0}}}}}},
      {"list of lists", "m:\n  - [\n    - 1\n    - 2\n    ]\n  - x",
       {{"m", TsArray{TsArray{1.0, 2.0}, "x"}}}},
      {"key with nested block inside a dash item", "a:\n  - k:\n      x: 1\n    j: 2",
       {{"a", TsArray{TsMap{{"k", TsMap{{"x", 1.0}}}, {"j", 2.0}}}}}},
      {"repeated key keeps the last value", "a: 1\na: 2", {{"a", 2.0}}},
      // The braces around a one-line body are not the model's: a string left open ends with
      // the body and keeps only what the model wrote.
      {"open string on one line", "q: \"abc", {{"q", "abc"}}},
      {"open string holding a brace", "q: \"a{b", {{"q", "a{b"}}},
      {"open string ending in the model's own brace", "q: \"abc}", {{"q", "abc}"}}},
      {"open string ending in a backslash", "q: \"abc\\", {{"q", "abc"}}},
      {"open string cut inside an escape", "q: \"caf\\u00e", {{"q", "caf"}}},
      {"open string after other members", "n: 1, q: \"x y", {{"n", 1.0}, {"q", "x y"}}},
      {"dash item opening a brace, its string left open",
       "rows:\n  - {q: \"abc\n    d: 4",
       {{"rows", TsArray{TsMap{{"q", "abc"}, {"d", 4.0}}}}}},
      {"dash item whose open string ends in the model's own brace",
       "rows:\n  - {q: \"abc}\n    d: 4",
       {{"rows", TsArray{TsMap{{"q", "abc}"}, {"d", 4.0}}}}}},
      {"open string in a list", "a: [1, \"x", {{"a", TsArray{1.0, "x"}}}},
      {"closed string keeps its brace", "q: \"a}\"", {{"q", "a}"}}},
  };
  for (const Row& row : rows) {
    const ParseResult<TsMap> actual = parse_assignment_object(row.input);
    ASSERT_TRUE(actual.has_value()) << row.name << ": " << actual.error();
    EXPECT_EQ(*actual, row.expected) << row.name << "\n  got " << testing::PrintToString(*actual)
                                     << "\n  expected " << testing::PrintToString(row.expected);
  }
}

// When a body reads neither as key lines nor as a literal, the line form's error is returned. A
// nested value that fails gets the "Failed to parse nested JSON value:" prefix.
TEST(ProtocolTsObject, ReturnsTheLineFormError) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"hello", "Expected 'key: value' or 'key = value' pair near 'hello'"},
      {"a: 1\n- b", "Unexpected array item near '- b'"},
      {"a: 1\n  b: 2 (x)", "Unexpected indentation near 'b: 2 (x)'"},
      {"a:\n  {(\nb: 1", "Failed to parse nested JSON value: Expected key, got: OpenParen"},
      {"a:\n  - (x)", "Unexpected token: OpenParen"},
      {"a:\n  - x\n      y: 1\n  - z", "Unexpected indentation near 'y: 1'"},
      {"a:\n  - k: (x)", "Unexpected token: OpenParen"},
  };
  for (const Row& row : rows) {
    const ParseResult<TsMap> actual = parse_assignment_object(row.input);
    ASSERT_FALSE(actual.has_value()) << row.input << " read as " << testing::PrintToString(*actual);
    EXPECT_EQ(actual.error(), row.expected) << row.input;
  }
}

// For example, levels 2 gives "k:\n k:\nleaf: 1" with the last line indented two spaces. Each "k"
// is one space deeper, so the result nests levels + 1 maps counting the body.
std::string indented_keys(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += std::string(i, ' ') + "k:\n";
  return text + std::string(levels, ' ') + "leaf: 1";
}

// For example, levels 2 gives "a:\n -\n  -\n": empty dash items, each one column deeper than the
// last.
std::string indented_dashes(std::size_t levels) {
  std::string text = "a:\n";
  for (std::size_t i = 1; i <= levels; ++i) text += std::string(i, ' ') + "-\n";
  return text;
}

// Nesting beyond the bound is unreadable, however it is written, and never exhausts the stack. A
// call nests two levels: its object and its arguments' object.
TEST(ProtocolTsObject, NestingIsBoundedForModelOutput) {
  const std::size_t n = kMaxBodyNesting;
  // This pins the bound, because the row counts and the error text below assume 121.
  ASSERT_EQ(n, 121u);
  const std::string too_deep = "Nesting deeper than 121 levels";
  struct Row {
    std::string name;
    std::string input;
    bool ok;
  };
  // A call counts two levels, so 60 calls plus an array reach 121 and 61 calls reach 122. A
  // million open brackets fail with the same error rather than exhausting the stack.
  const std::vector<Row> value_rows = {
      {"n arrays", nested("[", n), true},
      {"n + 1 arrays", nested("[", n + 1), false},
      {"n objects", nested("{a:", n) + "1", true},
      {"n + 1 objects", nested("{a:", n + 1), false},
      {"(n - 1) / 2 calls and an array", nested("f(a=", (n - 1) / 2) + "[", true},
      {"(n + 1) / 2 calls", nested("f(a=", (n + 1) / 2), false},
      {"a million brackets", nested("[", 1000000), false},
  };
  for (const Row& row : value_rows) {
    const ParseResult<TsValue> actual = parse_ts_value(row.input);
    EXPECT_EQ(actual.has_value(), row.ok) << row.name;
    if (!actual) EXPECT_EQ(actual.error(), too_deep) << row.name;
  }
  const std::vector<Row> body_rows = {
      {"n indented blocks", indented_keys(n - 1), true},
      {"n + 1 indented blocks", indented_keys(n), false},
      {"1000 indented blocks", indented_keys(1000), false},
      {"1000 nested dash lists", indented_dashes(1000), false},
  };
  for (const Row& row : body_rows) {
    const ParseResult<TsMap> actual = parse_assignment_lines(row.input);
    EXPECT_EQ(actual.has_value(), row.ok) << row.name;
    if (!actual) EXPECT_EQ(actual.error(), too_deep) << row.name;
  }
  // Too deep indentation is reported even through the object entry point, rather than falling back
  // to the literal form.
  EXPECT_EQ(parse_assignment_object(indented_keys(1000)).error(), too_deep);
}

// Brackets in a value count on top of the indentation around it: a value that would nest too
// deeply is unreadable as a literal, and a key line keeps it as raw text.
TEST(ProtocolTsObject, BracketsInsideIndentedBlocksCountTowardsTheBound) {
  struct Row {
    std::size_t brackets;
    bool literal;
  };
  // The body and the 100 blocks under it are 101 levels.
  const Row rows[] = {{kMaxBodyNesting - 101, true}, {kMaxBodyNesting - 100, false}};
  for (const Row& row : rows) {
    std::string text = indented_keys(100);
    // `rfind` finds the leaf's "1", the last character, since the "k" keys hold no digits.
    text.replace(text.rfind("1"), 1, nested("[", row.brackets));
    const ParseResult<TsMap> actual = parse_assignment_lines(text);
    ASSERT_TRUE(actual.has_value()) << row.brackets << ": " << actual.error();
    const TsMap* level = &*actual;
    // Walks down the 100 nested "k" maps to the map that holds "leaf".
    for (int i = 0; i < 100; ++i) level = level->find("k")->get_if<TsMap>();
    const TsValue* leaf = level->find("leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->get_if<TsArray>() != nullptr, row.literal) << row.brackets;
    EXPECT_EQ(leaf->get_if<std::string>() != nullptr, !row.literal) << row.brackets;
  }
}

// What a body reads as is kept (as tool-call arguments) in the session document, which must
// read it back: the JSON of a body nests at most the bound deep, whichever way it nests. Each
// way reaches the bound exactly, and one level more is unreadable as that way's too deep input.
TEST(ProtocolTsObject, BodiesReadAsJsonNoDeeperThanTheBound) {
  struct Row {
    const char* name;
    std::string (*body)(std::size_t depth);  // a body whose JSON nests `depth` deep
  };
  // Each function builds a body whose JSON nests exactly d deep, through a different route. For
  // calls, the body counts one level, each call counts two, and an even d adds a bracket: d = 121
  // gives 60 calls and "1".
  static const Row rows[] = {
      {"brackets in a key line",
       [](std::size_t d) { return "a: " + nested("[", d - 1) + "1" + nested("]", d - 1); }},
      {"objects in a \"{\" body", [](std::size_t d) { return nested("{a: ", d) + "1"; }},
      // The body and the calls, two levels each, and a bracket when that leaves one level.
      {"calls in a key line",
       [](std::size_t d) { return "a: " + nested("f(x: ", (d - 1) / 2) + (d % 2 ? "1" : "[1"); }},
      {"calls in a \"{\" body",
       [](std::size_t d) { return "{a: " + nested("f(x: ", (d - 1) / 2) + (d % 2 ? "1" : "[1"); }},
      {"indented blocks", [](std::size_t d) { return indented_keys(d - 1); }},
      {"dash lists", [](std::size_t d) { return indented_dashes(d - 1); }},
      {"an object item in dash lists",
       [](std::size_t d) { return indented_dashes(d - 3) + std::string(d - 2, ' ') + "- k: 1"; }},
      {"brackets over lines under a key",
       [](std::size_t d) { return "a:\n  " + nested("[", d - 1) + "\n  1"; }},
  };
  const std::size_t n = kMaxBodyNesting;
  for (const Row& row : rows) {
    const ParseResult<TsValue> at_bound = parse_block_body(row.body(n));
    ASSERT_TRUE(at_bound.has_value()) << row.name << ": " << at_bound.error();
    EXPECT_EQ(json::nesting_depth(ts_value_to_json(*at_bound)), n) << row.name;
    const ParseResult<TsValue> deeper = parse_block_body(row.body(n + 1));
    // One level deeper must fail, or must read shallower than the bound by keeping text raw.
    if (deeper) EXPECT_LT(json::nesting_depth(ts_value_to_json(*deeper)), n) << row.name;
    // Read straight into JSON, and the longest run of lines that reads.
    const ParseResult<Json> lenient = parse_block_json_lenient(row.body(n + 1));
    if (lenient) EXPECT_LE(json::nesting_depth(*lenient), n) << row.name;
  }
}

TEST(ProtocolTsObject, HostileInputNeverBreaksTheParser) {
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", "(", ")", ":", "=", ",", "\"", "\\", "'", "-", ".", "1", "a", " ",
      "\n", "\t", "  - ", "\xFF", "\xC3", "日", "true", "null", "\\u", "d83d", "DC0", "e",
      "E+", "9",
  };
  // A fixed seed makes every generated input reproducible from run to run.
  std::mt19937 rng(424242);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % 80);
    for (int i = 0; i < length; ++i) input += pieces[rng() % pieces.size()];
    (void)parse_ts_value(input);
    (void)parse_assignment_object(input);
  }
  for (int round = 0; round < 500; ++round) {
    std::string input(rng() % 200, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    (void)parse_ts_value(input);
    (void)parse_assignment_object(input);
  }
  // 400 nines overflow a double, yet reading goes on and reports the later positional argument,
  // printed as 7.0.
  const ParseResult<TsValue> huge = parse_ts_value("f(x=" + std::string(400, '9') + ", 7)");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "Expected argument name, got: NumberLiteral(7.0)");
  // A negative number too large to hold reads as -infinity instead of failing.
  const ParseResult<TsValue> infinite = parse_ts_value("[-" + std::string(400, '9') + "]");
  ASSERT_TRUE(infinite.has_value());
  const auto& items = std::get<TsArray>(infinite->value);
  EXPECT_TRUE(std::isinf(std::get<double>(items.at(0).value)));
}

}  // namespace
}  // namespace tolvane::protocol
