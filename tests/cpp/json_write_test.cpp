/*
 * Checks how JSON values are turned into text. The cases cover float_text's digits and layout
 * choice, and the compact and pretty writers for scalars, strings and containers. They also cover
 * the write_* functions appending to a caller's buffer, and a GrowingWriter that must match
 * compact on every value in a sequence. String output is compared with a character-at-a-time
 * reference built on text::decode_utf8: each invalid sequence there yields one replacement
 * character, and quote, backslash and control bytes are escaped. Nesting 100000 levels deep must
 * write in full.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/number_text.h"
#include "json/value.h"
#include "json/write.h"
#include "text/utf8.h"

namespace tolvane::json {
namespace {

TEST(JsonWriteFloatText, ShortestDigitsInEachLayout) {
  struct Row {
    double value;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {-12.34, "-12.34"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12340000000.0, "12340000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.234e33, "1.234e33"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {-1.5e-5, "-0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
  };
  for (const Row& row : rows) {
    const std::string text = float_text(row.value);
    EXPECT_EQ(text, row.expected) << "value " << row.expected;
    // Whatever the layout, the text must read back as the very same double.
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(back, row.value) << "round trip of " << row.expected;
    // -0.0 compares equal to 0.0, so only signbit catches a writer that drops the minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(row.value)) << "sign of " << row.expected;
  }
}

// One case for the writer tests: a label for the failure message, the value to write and the exact
// text expected.
struct WriteRow {
  std::string name;
  Json value;
  std::string expected;
};

// The keys arrive as b, a, e, out of alphabetical order, so the tests that use this sample show
// that output keeps the stored order rather than sorting.
Json nested_sample() {
  return Json::parse(R"({"b":[1,{"c":[],"d":-2}],"a":{},"e":"x"})");
}

// Integers print exactly across the full uint64 and int64 range, and whole doubles keep ".0" so
// they stay distinct from integers. NaN, both infinities and binary values have no JSON text and
// come out as null, also when nested inside an array.
TEST(JsonWriteCompact, ScalarsAndNumbers) {
  const std::vector<WriteRow> rows = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"unsigned", 7u, "7"},
      {"negative", -5, "-5"},
      {"u64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"whole float", 3.0, "3.0"},
      {"negative zero", -0.0, "-0.0"},
      {"large float", 1e16, "1e16"},
      {"small float", 1.5e-7, "1.5e-7"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "null"},
      {"binary", Json::binary({1, 2, 3}), "null"},
      {"nan inside array", Json::array({1, std::numeric_limits<double>::quiet_NaN()}),
       "[1,null]"},
  };
  for (const WriteRow& row : rows) {
    EXPECT_EQ(compact(row.value), row.expected) << row.name;
  }
}

// Long plain runs are skipped a word at a time: a byte that needs care must be seen wherever it
// sits in such a run, at every offset within a word.
TEST(JsonWriteCompact, SpecialBytesAtEveryOffsetOfALongRun) {
  // Each pair holds the input bytes and their expected output. DEL, space and a valid two-byte
  // character pass through raw, control bytes are escaped, and a lone 0xFF or a cut sequence
  // becomes the three bytes of one U+FFFD.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\"", "\\\""},
      {"\\", "\\\\"}, {"\n", "\\n"}, {"\x7f", "\x7f"}, {" ", " "}, {"\xff", "\xef\xbf\xbd"},
      {"é", "é"}, {"\xe2\x82", "\xef\xbf\xbd"}};
  for (const auto& [special, written] : specials) {
    for (std::size_t at = 0; at <= 19; ++at) {
      // The 19 padding bytes are split around the special bytes. As at runs from 0 to 19, they sit
      // at every offset across more than two 8-byte words.
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      const std::string expected =
          "\"" + std::string(at, 'a') + written + std::string(19 - at, 'b') + "\"";
      // The first byte is printed as a number, because the raw control byte would be unreadable in
      // the failure message.
      EXPECT_EQ(compact(Json(text)), expected) << "byte " << int(static_cast<unsigned char>(special[0]))
                                               << " at " << at;
    }
  }
}

TEST(JsonWriteCompact, StringEscapes) {
  const std::vector<WriteRow> rows = {
      {"empty", "", R"("")"},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"slash stays", "a/b</c>", R"("a/b</c>")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as lowercase hex", std::string("\0\x01\x1b\x1f", 4),
       R"("\u0000\u0001\u001b\u001f")"},
      {"delete stays raw", "a\x7f" "b", "\"a\x7f" "b\""},
      {"non-ascii stays raw", "é€😀", "\"é€😀\""},
      {"invalid byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"truncated sequence", "\xe2\x82", "\"\xef\xbf\xbd\""},
      {"truncated then ascii", "\xe2\x82" "x", "\"\xef\xbf\xbdx\""},
      {"overlong", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"invalid then escape", "\xff\n", "\"\xef\xbf\xbd\\n\""},
  };
  for (const WriteRow& row : rows) {
    std::string text;
    // Invalid UTF-8 must be repaired in the output, so writing is expected never to throw.
    EXPECT_NO_THROW(text = compact(row.value)) << row.name;
    EXPECT_EQ(text, row.expected) << row.name;
  }
}

// The writer copies runs of plain bytes eight at a time; against a writer that takes one
// character at a time, strings of every kind of byte, at every offset from a word's start.
TEST(JsonWriteCompact, StringsMatchACharacterByCharacterWriter) {
  // The reference decodes one code point per step and advances by decoded.length, so an invalid
  // sequence costs exactly one replacement. For control bytes it borrows compact's escape of a
  // one-byte string with the quotes cut off. This test therefore compares the handling of runs and
  // offsets, while StringEscapes pins the escape spellings.
  const auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
      const text::DecodedCodePoint decoded = text::decode_utf8(text, pos);
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (!decoded.valid) {
        text::append_utf8(out, text::kReplacementCharacter);
      } else if (byte == '"' || byte == '\\') {
        out += '\\';
        out += text[pos];
      } else if (byte < 0x20) {
        const std::string escaped = compact(Json(std::string(1, text[pos])));
        out += escaped.substr(1, escaped.size() - 2);
      } else {
        out.append(text, pos, decoded.length);
      }
      pos += decoded.length;
    }
    return out + "\"";
  };
  // The pieces are plain runs, the bytes that need escaping, valid characters of each length,
  // sequences on both sides of the edges of the valid ranges, truncated sequences and bytes that
  // cannot start a character.
  const std::string_view pieces[] = {
      "a", "plain text", "0123456789abcdef", "\"", "\\", "\n", std::string_view("\0", 1), "\x1f",
      "\x7f", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xE0\x9F\x80", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xED\xA0\x80",
      "\xC1\xBF", "\xC2", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xFF", "\xF5\x80\x80\x80",
  };
  // A fixed seed keeps every run reproducible.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int run = 0; run < 3000; ++run) {
    // run % 9 leading x bytes shift the pieces across offsets 0 to 8 within a word. The inner loop
    // counts n down to 0 inclusive, so each text gets run % 13 + 1 pieces.
    std::string text(run % 9, 'x');
    for (int n = run % 13; n >= 0; --n) text += pieces[pick(rng)];
    std::string out;
    // write_string is called directly on an empty buffer, and its output is compared with the
    // reference including the surrounding quotes.
    write_string(out, text);
    // The message uses compact, so the failing input prints in escaped, readable form.
    ASSERT_EQ(out, reference(text)) << compact(Json(text));
  }
}

// The invalid_key object shows that keys go through the same escaping and repair as string values:
// "\t" becomes \t and a stray byte becomes U+FFFD.
TEST(JsonWriteCompact, Containers) {
  Json invalid_key = Json::object();
  invalid_key["k\xff"] = 1;
  invalid_key["\t"] = "v\xc3";
  const std::vector<WriteRow> rows = {
      {"empty array", Json::array(), "[]"},
      {"empty object", Json::object(), "{}"},
      {"array", Json::array({1, "two", nullptr, 4.5}), R"([1,"two",null,4.5])"},
      {"nested in stored key order", nested_sample(), R"({"b":[1,{"c":[],"d":-2}],"a":{},"e":"x"})"},
      {"nested empties", Json::parse("[[],{},[[]]]"), "[[],{},[[]]]"},
      {"keys escaped and repaired", invalid_key,
       "{\"k\xef\xbf\xbd\":1,\"\\t\":\"v\xef\xbf\xbd\"}"},
  };
  for (const WriteRow& row : rows) {
    EXPECT_EQ(compact(row.value), row.expected) << row.name;
  }
}

// Pretty layout indents two spaces per level, puts ": " after keys and ends lines with commas.
// Empty containers stay as "[]" and "{}" on one line, and scalars come out as compact writes them.
TEST(JsonWritePretty, TwoSpaceLayout) {
  const std::vector<WriteRow> rows = {
      {"scalar", 1.0, "1.0"},
      {"string", "a\nb", R"("a\nb")"},
      {"empty array", Json::array(), "[]"},
      {"empty object", Json::object(), "{}"},
      {"flat array", Json::array({1, 2}), "[\n  1,\n  2\n]"},
      {"array of empty", Json::parse("[[]]"), "[\n  []\n]"},
      {"nested",
       nested_sample(),
       "{\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {\n"
       "      \"c\": [],\n"
       "      \"d\": -2\n"
       "    }\n"
       "  ],\n"
       "  \"a\": {},\n"
       "  \"e\": \"x\"\n"
       "}"},
      {"key escaped", Json::parse(R"({"a\"b": null})"), "{\n  \"a\\\"b\": null\n}"},
  };
  for (const WriteRow& row : rows) {
    EXPECT_EQ(pretty(row.value), row.expected) << row.name;
  }
}

TEST(JsonWrite, AppendsToExistingText) {
  struct Row {
    std::string name;
    void (*write)(std::string&, const Json&);
    std::string expected;
  };
  // Both writers must append after the existing "x=" instead of replacing the buffer's contents.
  const std::vector<Row> rows = {
      {"compact", write_compact, "x=[1]"},
      {"pretty", write_pretty, "x=[\n  1\n]"},
  };
  for (const Row& row : rows) {
    std::string out = "x=";
    row.write(out, Json::array({1}));
    EXPECT_EQ(out, row.expected) << row.name;
  }
}

// A writer kept across values writes each exactly as `compact` does, whatever became of the long
// strings it remembers: lengthened (also where the last text ended inside a character),
// rewritten at the same length, shortened, moved to another place, gone.
TEST(JsonGrowingWriter, WritesWhatCompactWrites) {
  const std::string long_text(5000, 'a');
  const std::string other_text(5000, 'b');
  // Each payload holds the same text twice, under two keys, beside small fields that stay the same
  // between steps.
  const auto payload = [](const std::string& text) {
    return Json{{"partial", true}, {"segment", 0}, {"text", text}, {"raw", text}};
  };
  struct Row {
    const char* name;
    std::vector<Json> values;
  };
  // In the completion rows, each earlier text ends in a cut character that the next value
  // completes. Output written earlier for those cut bytes cannot simply be kept.
  const std::vector<Row> rows = {
      {"grows with escapes", {payload(long_text), payload(long_text + "\"q\"\n\x01"),
                              payload(long_text + "\"q\"\n\x01\\ é ✓")}},
      {"a character completed",
       {payload(long_text + "\xE2\x82"), payload(long_text + "\xE2\x82\xAC"),
        payload(long_text + "\xE2\x82\xAC\xF0\x9F"), payload(long_text + "\xE2\x82\xAC\xF0\x9F\x98\x80")}},
      {"a cut character left as it is",
       {payload(long_text + "\xE2\x82"), payload(long_text + "\xE2\x82x"),
        payload(long_text + "\xE2\x82x\xFF")}},
      {"changed at the same length",
       {payload(long_text), payload(std::string(2500, 'a') + "\"" + std::string(2499, 'a'))}},
      {"shortened", {payload(long_text + "tail"), payload(long_text), payload(long_text + "x")}},
      {"moved", {Json{{"a", long_text}, {"b", other_text}}, Json{{"b", other_text + "c"}},
                 Json{{"a", Json::array({long_text + "d", other_text})}}}},
      {"gone and back", {payload(long_text), Json{{"n", 1}}, Json(long_text + "e"),
                         payload(long_text + "e")}},
  };
  for (const Row& row : rows) {
    // A new writer for each row keeps remembered state from leaking between rows. Within a row,
    // every write must still equal compact.
    GrowingWriter writer;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(writer.write(row.values[i]), compact(row.values[i]))
          << row.name << ", value " << i;
    }
  }
}

// Random texts lengthened by random pieces of bytes, some of them cut characters and invalid
// sequences, now and then rewritten from the start.
TEST(JsonGrowingWriter, RandomGrowth) {
  // A fixed seed makes a failing step reproducible.
  std::mt19937 rng(20261215);
  const std::string pieces[] = {"word ", "\n", "\"", "\\", "é", "\xC3", "\xA9", "✓", "\xE2",
                                "\x9C\x93", "\xFF", "\x1F", "\t", std::string(300, 'z')};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::bernoulli_distribution restart(0.02);
  GrowingWriter writer;
  std::string text;
  for (int step = 0; step < 3000; ++step) {
    // With 2% chance per step, the text is replaced by 4000 r's, so the next value no longer
    // extends the previous one.
    if (restart(rng)) text = std::string(4000, 'r');
    text += pieces[pick(rng)];
    // The delta field stays the same value at every step, beside two copies of the growing text.
    const Json value = {{"text", text}, {"raw", text}, {"delta", pieces[0]}};
    ASSERT_EQ(writer.write(value), compact(value)) << "step " << step;
  }
}

TEST(JsonWriteCompact, DeepNestingDoesNotRecurse) {
  // 100000 levels of arrays and of objects, each around a single 0.
  constexpr std::size_t kDepth = 100'000;
  struct Row {
    std::string name;
    bool object;
    std::string open;
    std::string close;
  };
  const std::vector<Row> rows = {
      {"arrays", false, "[", "]"},
      {"objects", true, R"({"k":)", "}"},
  };
  for (const Row& row : rows) {
    // Built from the inside out, so building needs no recursion either.
    Json value = 0;
    for (std::size_t i = 0; i < kDepth; ++i) {
      Json outer = row.object ? Json::object() : Json::array();
      if (row.object) {
        outer["k"] = std::move(value);
      } else {
        outer.push_back(std::move(value));
      }
      value = std::move(outer);
    }
    // The compact output must come out in full; the expected text is built by plain concatenation
    // of openers, "0" and closers.
    const std::string text = compact(value);
    std::string expected;
    for (std::size_t i = 0; i < kDepth; ++i) expected += row.open;
    expected += "0";
    for (std::size_t i = 0; i < kDepth; ++i) expected += row.close;
    EXPECT_EQ(text, expected) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::json
