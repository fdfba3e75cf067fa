#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/debug_quote.h"

namespace tolvane::text {
namespace {

using namespace std::string_literals;

struct Row {
  const char* name;
  std::string input;
  std::string_view expected;
};

TEST(TextDebugQuote, BackslashEscapesTheUsualSix) {
  const Row rows[] = {
      {"plain", "x", R"("x")"},
      {"empty", "", R"("")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"newline, tab, carriage return", "a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"NUL", "a\0b"s, R"("a\0b")"},
      {"single quote stays", "it's", R"("it's")"},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.input), row.expected) << row.name;
}

TEST(TextDebugQuote, EscapesCodePointsThatAreNotPrintable) {
  const Row rows[] = {
      {"C0 control", "\x01", R"("\u{1}")"},
      {"escape", "\x1B[0m", R"("\u{1b}[0m")"},
      {"delete", "\x7F", R"("\u{7f}")"},
      {"C1 control NEL", "\u0085", R"("\u{85}")"},
      {"no-break space", "a\u00A0b", R"("a\u{a0}b")"},
      {"ideographic space", "\u3000", R"("\u{3000}")"},
      {"soft hyphen", "\u00AD", R"("\u{ad}")"},
      {"zero-width space", "\u200B", R"("\u{200b}")"},
      {"zero-width joiner", "\u200D", R"("\u{200d}")"},
      {"byte order mark", "\uFEFF", R"("\u{feff}")"},
      {"line separator", "\u2028", R"("\u{2028}")"},
      {"unassigned", "\u0378", R"("\u{378}")"},
      {"private use", "\uE000", R"("\u{e000}")"},
      {"supplementary private use", "\U000F0000", R"("\u{f0000}")"},
      {"last code point", "\U0010FFFF", R"("\u{10ffff}")"},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.input), row.expected) << row.name;
}

TEST(TextDebugQuote, EscapesCodePointsThatExtendAGrapheme) {
  const Row rows[] = {
      {"combining acute", "e\u0301", R"("e\u{301}")"},
      {"enclosing circle", "1\u20DD", R"("1\u{20dd}")"},
      {"zero-width non-joiner", "\u200C", R"("\u{200c}")"},
      {"Bengali vowel sign AA", "\u09BE", R"("\u{9be}")"},
      {"halfwidth voiced sound mark", "\uFF9E", R"("\u{ff9e}")"},
      {"musical combining stem", "\U0001D165", R"("\u{1d165}")"},
      {"tag letter", "\U000E0041", R"("\u{e0041}")"},
      {"variation selector", "\uFE0F", R"("\u{fe0f}")"},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.input), row.expected) << row.name;
}

TEST(TextDebugQuote, KeepsPrintableTextVerbatim) {
  const Row rows[] = {
      {"precomposed accent", "\u00E9", "\"\u00E9\""},
      {"space and punctuation", "a b/c{}", "\"a b/c{}\""},
      {"Devanagari spacing mark", "\u0915\u0903", "\"\u0915\u0903\""},
      {"CJK", "\u4E2D\u6587", "\"\u4E2D\u6587\""},
      {"emoji", "\U0001F600", "\"\U0001F600\""},
      {"replacement character", "\uFFFD", "\"\uFFFD\""},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.input), row.expected) << row.name;
}

TEST(TextDebugQuote, ShowsInvalidUtf8AsReplacementCharacters) {
  const Row rows[] = {
      {"lone high byte", "a\xFF" "b", "\"a\uFFFDb\""},
      {"surrogate", "\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"truncated at end", "\xE4\xB8", "\"\uFFFD\""},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.input), row.expected) << row.name;
}

}  // namespace
}  // namespace tolvane::text
