#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace tolvane::text {
namespace {

using namespace std::string_literals;

TEST(TextUtf8, EncodesAndDecodesEachSequenceLength) {
  struct Row {
    const char* name;
    std::u32string code_points;
    std::string bytes;
  };
  const Row rows[] = {
      {"NUL", U"\0"s, "\0"s},
      {"ASCII", U"Az~", "Az~"},
      {"last one-byte", U"\x7F", "\x7F"},
      {"first two-byte", U"\x80", "\xC2\x80"},
      {"last two-byte", U"\x7FF", "\xDF\xBF"},
      {"first three-byte", U"\x800", "\xE0\xA0\x80"},
      {"last before surrogates", U"\xD7FF", "\xED\x9F\xBF"},
      {"first after surrogates", U"\xE000", "\xEE\x80\x80"},
      {"last three-byte", U"\xFFFF", "\xEF\xBF\xBF"},
      {"first four-byte", U"\x10000", "\xF0\x90\x80\x80"},
      {"last code point", U"\x10FFFF", "\xF4\x8F\xBF\xBF"},
      {"mixed", U"a\xE9\x4E2D\x1F600", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(from_code_points(row.code_points), row.bytes) << row.name;
    EXPECT_EQ(to_code_points(row.bytes), row.code_points) << row.name;
    EXPECT_TRUE(is_valid_utf8(row.bytes)) << row.name;
    EXPECT_EQ(count_code_points(row.bytes), row.code_points.size()) << row.name;
  }
}

TEST(TextUtf8, ReplacesEachMaximalInvalidSequenceWithOneReplacementCharacter) {
  struct Row {
    const char* name;
    std::string bytes;
    std::u32string code_points;
  };
  const Row rows[] = {
      {"lone continuation", "a\x80z", U"a\xFFFDz"},
      {"bytes never used", "\xC0\xC1\xF5\xFF", U"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"overlong two-byte", "\xC0\xAF", U"\xFFFD\xFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", U"\xFFFD\xFFFD\xFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\xFFFD\xFFFD\xFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"truncated four-byte at end", "\xF0\x9F\x98", U"\xFFFD"},
      {"truncated three-byte before ASCII", "\xE2\x82" "A", U"\xFFFD" "A"},
      {"truncated two-byte before lead", "\xC3\xC3\xA9", U"\xFFFD\xE9"},
      {"invalid between runs of ASCII longer than a word", "abcdefghijk\xFFlmnopqrstuvwxyz\xC3",
       U"abcdefghijk\xFFFDlmnopqrstuvwxyz\xFFFD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_code_points(row.bytes), row.code_points) << row.name;
    EXPECT_EQ(to_valid_utf8(row.bytes), from_code_points(row.code_points)) << row.name;
    EXPECT_FALSE(is_valid_utf8(row.bytes)) << row.name;
    EXPECT_EQ(count_code_points(row.bytes), row.code_points.size()) << row.name;
  }
}

TEST(TextUtf8, AsciiPrefixLengthAcrossWordBoundaries) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t length;
  };
  const Row rows[] = {
      {"empty", "", 0},
      {"shorter than a word", "abc", 3},
      {"exactly a word", "abcdefgh", 8},
      {"non-ASCII first", "\xC3\xA9" "abcdefgh", 0},
      {"non-ASCII last in the first word", "abcdefg\xC3\xA9", 7},
      {"non-ASCII first after a word", "abcdefgh\xFF", 8},
      {"non-ASCII inside the third word", "abcdefghijklmnopqrs\x80tuvwxyz", 19},
      {"all ASCII past two words", "abcdefghijklmnopqrs", 19},
  };
  for (const Row& row : rows) EXPECT_EQ(ascii_prefix_length(row.text), row.length) << row.name;
}

TEST(TextUtf8, PrefixNeverEndsInsideACharacter) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string prefix;
  };
  const Row rows[] = {
      {"shorter than the bound", "abc", 5, "abc"},
      {"exactly the bound", "abc", 3, "abc"},
      {"cut between characters", "abcd", 2, "ab"},
      {"cut inside a two-byte character", "a\xC3\xA9" "b", 2, "a"},
      {"cut after a two-byte character", "a\xC3\xA9" "b", 3, "a\xC3\xA9"},
      {"cut inside a four-byte character", "\xF0\x9F\x98\x80" "x", 3, ""},
      {"nothing kept", "abc", 0, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(utf8_prefix(row.text, row.max_bytes), row.prefix) << row.name;
}

TEST(TextUtf8, EncodesCodePointsThatAreNotScalarValuesAsReplacementCharacter) {
  const char32_t rows[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
  for (char32_t cp : rows) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << "code point " << static_cast<unsigned long>(cp);
  }
}

}  // namespace
}  // namespace tolvane::text
