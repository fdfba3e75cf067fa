// The keyed digest of texts: the reference vectors of its algorithm, and texts fed in pieces.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "json/digest.h"
#include "json/equal.h"
#include "json/read.h"

namespace tolvane::json {
namespace {

std::array<std::uint8_t, 16> reference_key() {
  std::array<std::uint8_t, 16> key{};
  for (std::uint8_t i = 0; i < 16; ++i) key[i] = i;
  return key;
}

// The digest's 16 bytes, its first half little-endian first.
std::array<std::uint8_t, 16> bytes_of(const Digest& digest) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(digest.low >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(digest.high >> (8 * i));
  }
  return out;
}

// SipHash-2-4 with 128-bit output, key 00 01 .. 0f, message 00 01 .. (n-1).
TEST(JsonDigest, ReferenceVectors) {
  const std::array<std::array<std::uint8_t, 16>, 3> expected = {{
      {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
       0x93},
      {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
       0x45},
      {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff,
       0xe4},
  }};
  std::string message;
  for (std::size_t n = 0; n < expected.size(); ++n) {
    TextDigest digest(reference_key());
    digest.add(message);
    EXPECT_EQ(bytes_of(digest.finish()), expected[n]) << "length " << n;
    message.push_back(static_cast<char>(n));
  }
}

TEST(JsonDigest, PiecesGiveTheDigestOfTheWhole) {
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>('a' + i % 26));
  TextDigest whole;
  whole.add(text);
  const Digest expected = whole.finish();
  for (const std::size_t step : {1u, 3u, 7u, 8u, 9u, 64u}) {
    TextDigest pieces;
    for (std::size_t at = 0; at < text.size(); at += step) pieces.add(text.substr(at, step));
    EXPECT_EQ(pieces.finish(), expected) << "pieces of " << step;
  }
  // Length counts: a text and the same text with a zero byte added differ.
  TextDigest longer;
  longer.add(text + std::string(1, '\0'));
  EXPECT_NE(longer.finish(), expected);
}

// Values equal by json::equal share a digest; values that differ do not.
TEST(JsonValueDigest, FollowsEquality) {
  struct Case {
    const char* a;
    const char* b;
  };
  const Case same[] = {
      {"null", "null"},
      {R"({"x": 1, "y": [1, 2]})", R"({"y": [1, 2], "x": 1})"},
      {"0.0", "-0.0"},
      {R"({"a": {"b": {"c": "d"}}})", R"({"a": {"b": {"c": "d"}}})"},
      {"{}", "{}"},
  };
  const Case different[] = {
      {"1", "1.0"},
      {"[1, 2]", "[2, 1]"},
      {R"({"x": 1})", R"({"y": 1})"},
      {R"({"x": 1, "y": 2})", R"({"x": 2, "y": 1})"},
      {R"("1")", "1"},
      {"[]", "{}"},
      {R"(["ab", "c"])", R"(["a", "bc"])"},
      {"true", "false"},
      {"-1", "18446744073709551615"},
  };
  const auto value = [](const char* text) { return *parse(text); };
  for (const Case& c : same) {
    ASSERT_TRUE(equal(value(c.a), value(c.b))) << c.a;
    EXPECT_EQ(value_digest(value(c.a)), value_digest(value(c.b))) << c.a << " / " << c.b;
  }
  for (const Case& c : different) {
    ASSERT_FALSE(equal(value(c.a), value(c.b))) << c.a;
    EXPECT_NE(value_digest(value(c.a)), value_digest(value(c.b))) << c.a << " / " << c.b;
  }
  // Signed and unsigned integers of one value are equal, and share their digest.
  EXPECT_EQ(value_digest(Json(std::uint64_t{5})), value_digest(Json(std::int64_t{5})));
}

// A value nested deeper than the digest looks is still digested, without exhausting the stack.
TEST(JsonValueDigest, DeepNestingEnds) {
  Json deep = 1;
  for (int i = 0; i < 100000; ++i) {
    Json wrapped = Json::array();
    wrapped.push_back(std::move(deep));
    deep = std::move(wrapped);
  }
  const Digest digest = value_digest(deep);
  EXPECT_EQ(digest, value_digest(deep));
}

}  // namespace
}  // namespace tolvane::json
