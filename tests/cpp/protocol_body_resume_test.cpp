// Body readers that resume from a memo against the same readers reading every text from its
// start: random bodies of every form, read again at every cut of a random chunking, must give
// the same values and the same errors; and the readers that build JSON directly must give the
// JSON of those values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include "json/write.h"
#include "protocol/orchestrator_body.h"
#include "protocol/ts_parser.h"
#include "protocol_body_generator.h"

namespace tolvane::protocol {
namespace {

using testing::BodyGenerator;

std::string describe(const ParseResult<TsValue>& result) {
  return result ? "value" : "error: " + result.error();
}

TEST(ProtocolBodyResume, GrowingBodiesReadAsFromTheStart) {
  std::mt19937 rng(20261214);
  for (int run = 0; run < 120; ++run) {
    BodyGenerator generator(rng);
    std::string body;
    for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n) {
      body += run % 2 == 0 ? generator.literal_body() : generator.line_body();
    }
    body.resize(std::min<std::size_t>(body.size(), 1200));
    // A point at every comma, so that every reading resumes if it can.
    TsResumeMemo entries_memo(1);
    TsResumeMemo body_memo(1);
    TsResumeMemo object_memo(1);
    TsResumeMemo json_memo(1);
    std::uniform_int_distribution<std::size_t> step(1, 9);
    for (std::size_t cut = 0; cut < body.size();) {
      cut = std::min(body.size(), cut + step(rng));
      const std::string_view text = std::string_view(body).substr(0, cut);
      ASSERT_EQ(parse_block_entries_lenient(text, &entries_memo), parse_block_entries_lenient(text))
          << "run " << run << " at " << cut << ":\n" << text;
      const ParseResult<TsValue> resumed = parse_block_body_lenient(text, &body_memo);
      const ParseResult<TsValue> whole = parse_block_body_lenient(text);
      ASSERT_EQ(describe(resumed), describe(whole)) << "run " << run << ":\n" << text;
      if (whole) ASSERT_EQ(*resumed, *whole) << "run " << run << ":\n" << text;

      // Read straight into JSON, resuming from memos of their own: the JSON of those values.
      const std::optional<TsMap> entries = parse_block_entries_lenient(text);
      const std::optional<Json> object = parse_block_object_lenient(text, &object_memo);
      ASSERT_EQ(object ? json::compact(*object) : "none",
                entries ? json::compact(entries_to_object(*entries)) : "none")
          << "run " << run << ":\n" << text;
      const ParseResult<Json> body_json = parse_block_json_lenient(text, &json_memo);
      ASSERT_EQ(body_json ? json::compact(*body_json) : "error: " + body_json.error(),
                whole ? json::compact(ts_value_to_json(*whole)) : "error: " + whole.error())
          << "run " << run << ":\n" << text;
    }
  }
}

// Bodies whose reading fails at a line, then goes on with lines that would read: every cut, read
// with memos that all the bodies share (in turn, then again backwards), gives what a reading
// from the start gives. The failures sit where only the look ahead of a reader tells them from
// a text that reads: after a cut exponent, in an unclosed string, at an indentation, an item.
TEST(ProtocolBodyResume, FailedLinesSettleOnlyTheTextsTheyBegin) {
  const std::string bodies[] = {
      "word 0 without a pair\nword 1 without a pair\na: 1\n",
      "a: 1\nb: 2\nbad line\nc: 3\nd: [1,\n 2]\n",
      "a: 1\n  b: 2\nc: 3\n",
      "x: 1e\nnot a pair\ny: 2\n",
      "x: 1e+\n\n\nno pair\n",
      "key: \"open string\nstill open\nz: 1\n",
      "- item\na: 1\n",
      "a:\n  - [1,\n  2]\nb c\n",
      "a = 1\nb = 2\nwhat\n",
      "  \n\nword\nw: 1\n",
      "n: 1\nm 2 3\n}\nq: 4\n",
      "{a: 1,\nb c\n}",
      "a: fn(x: 1,\n  y: 2)\nb\n",
  };
  TsResumeMemo entries_memo;
  TsResumeMemo body_memo;
  TsResumeMemo json_memo;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
      const std::string& body = bodies[round == 0 ? i : std::size(bodies) - 1 - i];
      for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const std::string_view text = std::string_view(body).substr(0, cut);
        ASSERT_EQ(parse_block_entries_lenient(text, &entries_memo),
                  parse_block_entries_lenient(text))
            << "round " << round << ":\n" << text;
        ASSERT_EQ(describe(parse_block_body_lenient(text, &body_memo)),
                  describe(parse_block_body_lenient(text)))
            << "round " << round << ":\n" << text;
        const std::optional<Json> object = parse_block_object_lenient(text, &json_memo);
        const std::optional<Json> fresh_object = parse_block_object_lenient(text);
        ASSERT_EQ(object ? json::compact(*object) : "none",
                  fresh_object ? json::compact(*fresh_object) : "none")
            << "round " << round << ":\n" << text;
        const ParseResult<Json> value = parse_block_json_lenient(text, &json_memo);
        const ParseResult<Json> fresh_value = parse_block_json_lenient(text);
        ASSERT_EQ(value ? json::compact(*value) : "error: " + value.error(),
                  fresh_value ? json::compact(*fresh_value) : "error: " + fresh_value.error())
            << "round " << round << ":\n" << text;
      }
    }
  }
}

// One memo shared by different texts, and a text that no longer begins as the memo's points do:
// a point is used only for a text that begins with the text it follows.
TEST(ProtocolBodyResume, PointsServeOnlyTextsTheyFit) {
  TsResumeMemo memo(1);
  const std::string_view texts[] = {
      "{a: 1, b: [1, 2, 3], c: \"x\"}", "{a: 1, b: [1, 2, 4], c: \"y\"}", "{a: 2, b: [1, 2, 3]}",
      "{a: 1, b: [1, 2, 3], c: \"x\", d: 4}", "[1, 2, 3, 4]", "{a: 1, b: [1, 2, 3], c: (}",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string_view text : texts) {
      const ParseResult<TsValue> resumed = parse_ts_value_at(text, 0, &memo);
      const ParseResult<TsValue> whole = parse_ts_value_at(text, 0);
      ASSERT_EQ(describe(resumed), describe(whole)) << text;
      if (whole) EXPECT_EQ(*resumed, *whole) << text;
      // Read inside one level of nesting, the same text must not take the top level's points.
      const ParseResult<TsValue> nested = parse_ts_value_at(text, 127, &memo);
      const ParseResult<TsValue> nested_whole = parse_ts_value_at(text, 127);
      EXPECT_EQ(describe(nested), describe(nested_whole)) << text;
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
