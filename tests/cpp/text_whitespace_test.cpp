#include <gtest/gtest.h>

#include <string_view>

#include "text/whitespace.h"

namespace tolvane::text {
namespace {

TEST(TextWhitespace, IsSpaceIsTheWhiteSpaceProperty) {
  struct Row {
    char32_t code_point;
    bool expected;
  };
  const Row rows[] = {
      {0x0008, false}, {0x0009, true},  {0x000A, true},  {0x000B, true},  {0x000C, true},
      {0x000D, true},  {0x000E, false}, {0x001C, false}, {0x001F, false}, {0x0020, true},
      {0x0021, false}, {0x0084, false}, {0x0085, true},  {0x0086, false}, {0x00A0, true},
      {0x1680, true},  {0x180E, false}, {0x1FFF, false}, {0x2000, true},  {0x2005, true},
      {0x200A, true},  {0x200B, false}, {0x2027, false}, {0x2028, true},  {0x2029, true},
      {0x202A, false}, {0x202F, true},  {0x205F, true},  {0x2060, false}, {0x3000, true},
      {0x3001, false}, {0xFEFF, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_space(row.code_point), row.expected)
        << "U+" << std::hex << static_cast<unsigned long>(row.code_point);
  }
}

TEST(TextWhitespace, TrimStripsWhiteSpaceCodePointsAtEitherEnd) {
  struct Row {
    const char* name;
    std::string_view input;
    std::string_view start;  // trim_start
    std::string_view end;    // trim_end
    std::string_view both;   // trim
  };
  const Row rows[] = {
      {"empty", "", "", "", ""},
      {"only spaces", " \t\r\n", "", "", ""},
      {"ASCII around words", "  a b  ", "a b  ", "  a b", "a b"},
      {"inner space kept", "a  b", "a  b", "a  b", "a  b"},
      {"no-break and ideographic", "\u00A0x\u3000", "x\u3000", "\u00A0x", "x"},
      {"NEL and line separator", "\u0085x\u2028", "x\u2028", "\u0085x", "x"},
      {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B",
       "\u200Bx\u200B", "\u200Bx\u200B"},
      {"four-byte text at the ends", " \U0001F600 ", "\U0001F600 ", " \U0001F600", "\U0001F600"},
      {"invalid bytes stop trimming", " \xFF \xFF ", "\xFF \xFF ", " \xFF \xFF", "\xFF \xFF"},
      {"truncated ideographic space", " \xE3\x80", "\xE3\x80", " \xE3\x80", "\xE3\x80"},
      {"stray continuation bytes", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80",
       "\x80\x80\x80\x80"},
      {"dangling lead before a space", "a\xE3\xE3\x80\x80", "a\xE3\xE3\x80\x80", "a\xE3", "a\xE3"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_start(row.input), row.start) << row.name;
    EXPECT_EQ(trim_end(row.input), row.end) << row.name;
    EXPECT_EQ(trim(row.input), row.both) << row.name;
    // The results are views into the input, not copies.
    const std::string_view trimmed = trim(row.input);
    EXPECT_TRUE(trimmed.empty() ||
                (trimmed.data() >= row.input.data() &&
                 trimmed.data() + trimmed.size() <= row.input.data() + row.input.size()))
        << row.name;
  }
}

}  // namespace
}  // namespace tolvane::text
