#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/lowercase.h"
#include "text/utf8.h"

namespace tolvane::text {
namespace {

struct Row {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(TextLowercase, MapsEachCodePointToItsFullLowercase) {
  const Row rows[] = {
      {"ASCII", "Hello, WORLD 123 [@`]", "hello, world 123 [@`]"},
      {"Latin-1", "\u00C0\u00C9\u00CE\u00DE", "\u00E0\u00E9\u00EE\u00FE"},
      {"already lowercase", "\u00DF\u00E9\u0131\u0138", "\u00DF\u00E9\u0131\u0138"},
      {"I is never dotless", "I", "i"},
      {"capital I with dot expands", "\u0130", "i\u0307"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"alternating pairs", "\u0100\u0101\u0102\u0178", "\u0101\u0101\u0103\u00FF"},
      {"titlecase digraph", "\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},
      {"Cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
      {"Kelvin, ohm and angstrom signs", "\u212A\u2126\u212B", "k\u03C9\u00E5"},
      {"Roman numeral and circled letter", "\u216B\u24B6", "\u217B\u24D0"},
      {"Cherokee and Georgian Mtavruli", "\u13A0\u1C90", "\uAB70\u10D0"},
      {"four-byte Deseret", "\U00010400", "\U00010428"},
      {"uncased text unchanged", "\u4E2D\U0001F600\u0301", "\u4E2D\U0001F600\u0301"},
  };
  for (const Row& row : rows) EXPECT_EQ(to_lower(row.input), row.expected) << row.name;
}

TEST(TextLowercase, CapitalSigmaIsFinalOnlyAtTheEndOfAWord) {
  const Row rows[] = {
      {"alone", "\u03A3", "\u03C3"},
      {"word", "\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},
      {"Odysseus", "\u1F48\u0394\u03A5\u03A3\u03A3\u0395\u038E\u03A3",
       "\u1F40\u03B4\u03C5\u03C3\u03C3\u03B5\u03CD\u03C2"},
      {"two sigmas", "\u03A3\u03A3", "\u03C3\u03C2"},
      {"after a Latin letter, before a space", "A\u03A3 b", "a\u03C2 b"},
      {"inside a word", "A\u03A3b", "a\u03C3b"},
      {"at the start of a word", "\u03A3A", "\u03C3a"},
      {"after a digit", "1\u03A3", "1\u03C3"},
      {"between spaces", " \u03A3 ", " \u03C3 "},
      {"apostrophe before is looked through", "A'\u03A3", "a'\u03C2"},
      {"full stop after is looked through to the end", "A\u03A3.", "a\u03C2."},
      {"ignorable then a letter after", "A\u03A3'b", "a\u03C3'b"},
      {"right single quote then a letter after", "A\u03A3\u2019s", "a\u03C3\u2019s"},
      {"combining mark after", "A\u03A3\u0301", "a\u03C2\u0301"},
      {"combining mark before", "A\u0301\u03A3", "a\u0301\u03C2"},
      {"soft hyphen then a letter", "\u0391\u03A3\u00AD\u0391", "\u03B1\u03C3\u00AD\u03B1"},
      // U+02B0 is both cased and case-ignorable; being ignorable, it does not start a word.
      {"modifier letter only", "\u02B0\u03A3", "\u02B0\u03C3"},
      {"modifier letter looked through", "A\u02B0\u03A3", "a\u02B0\u03C2"},
      {"invalid byte before is not cased", "A\xFF\u03A3", "a\uFFFD\u03C3"},
      {"invalid byte after is not cased", "A\u03A3\xFF", "a\u03C2\uFFFD"},
  };
  for (const Row& row : rows) EXPECT_EQ(to_lower(row.input), row.expected) << row.name;
}

TEST(TextLowercase, InvalidUtf8BecomesReplacementCharacters) {
  const Row rows[] = {
      {"lone high byte", "\xFF", "\uFFFD"},
      {"truncated at end", "AB\xC3", "ab\uFFFD"},
      {"truncated four-byte", "\xF0\x9F\x98" "X", "\uFFFDx"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xC0\x80" "A", "\uFFFD\uFFFDa"},
  };
  for (const Row& row : rows) {
    const std::string lower = to_lower(row.input);
    EXPECT_EQ(lower, row.expected) << row.name;
    EXPECT_TRUE(is_valid_utf8(lower)) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::text
