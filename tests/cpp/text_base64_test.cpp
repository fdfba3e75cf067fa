#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/base64.h"

namespace tolvane::text {
namespace {

using namespace std::string_literals;

TEST(TextBase64, EncodesWithStandardAlphabetAndPadding) {
  struct Row {
    std::string input;
    std::string_view expected;
  };
  const Row rows[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Binary: NUL bytes, high bytes (signed char must not leak into the index), the last two
      // alphabet letters, and one group per letter of the alphabet.
      {"\0"s, "AA=="},
      {"\0\0\0"s, "AAAA"},
      {"\x80", "gA=="},
      {"\xFB\xFF", "+/8="},
      {"\xFF\xFE\xFD\xFC", "//79/A=="},
      {"\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97"
       "\x61\x96\x9B\x71\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF"
       "\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF"s,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base64_encode(row.input), row.expected) << "expected " << row.expected;
  }
}

}  // namespace
}  // namespace tolvane::text
