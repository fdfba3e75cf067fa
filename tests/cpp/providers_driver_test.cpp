// What a stream's source joins of the items it read ahead.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "providers/driver.h"
#include "providers_test_support.h"

namespace tolvane::providers {
namespace {

DriverItem text(std::string piece) { return DriverEvent{DriverEvent::Text{std::move(piece)}}; }

DriverItem usage(std::uint32_t total) {
  session::TokenUsage counts;
  counts.total_tokens = total;
  return DriverEvent{DriverEvent::Usage{counts}};
}

// Gemini's closing event: counts with every chunk, a finish reason with the last.
DriverItem closing(std::uint32_t total, bool last) {
  session::TokenUsage counts;
  counts.total_tokens = total;
  std::optional<session::FinishReason> finish;
  if (last) finish = session::FinishReason{};
  return DriverEvent{DriverEvent::Done{std::move(finish), counts}};
}

DriverItem finish() { return DriverEvent{DriverEvent::Finish{session::FinishReason{}}}; }

DriverItem call() { return DriverEvent{DriverEvent::ToolCall{"tool_f", "c1", Json::object()}}; }

DriverItem failure() { return std::unexpected(std::string("boom")); }

// The text at the front of the items read ahead goes onto the text just handed out. Counts alone
// are stepped past and stay at the front, in their order; any other item ends the join, and
// nothing behind it moves.
TEST(DriverItems, TakeLeadingTextStepsPastCountsAlone) {
  struct Row {
    const char* name;
    std::vector<DriverItem> items;
    std::string joined;  // onto "x"
    std::vector<DriverItem> left;
  };
  const std::vector<Row> rows = {
      {"nothing read", {}, "x", {}},
      {"text alone", {text("a"), text("b")}, "xab", {}},
      {"usage between the pieces", {text("a"), usage(1), text("b"), usage(2), text("c")}, "xabc",
       {usage(1), usage(2)}},
      {"usage first, then text", {usage(1), text("a")}, "xa", {usage(1)}},
      {"usage after the last piece", {text("a"), usage(1)}, "xa", {usage(1)}},
      {"gemini's counts with every chunk",
       {text("a"), closing(1, false), text("b"), closing(2, false), text("c"), closing(3, true)},
       "xabc", {closing(1, false), closing(2, false), closing(3, true)}},
      {"a closing event with its finish", {text("a"), closing(1, true), text("b")}, "xa",
       {closing(1, true), text("b")}},
      {"a finish", {text("a"), usage(1), finish(), text("b"), usage(2)}, "xa",
       {usage(1), finish(), text("b"), usage(2)}},
      {"a tool call", {text("a"), usage(1), call(), text("b")}, "xa",
       {usage(1), call(), text("b")}},
      {"a failure", {usage(1), text("a"), failure(), text("b")}, "xa",
       {usage(1), failure(), text("b")}},
      {"a tool call first", {call(), text("a")}, "x", {call(), text("a")}},
  };
  for (const Row& row : rows) {
    std::deque<DriverItem> items(row.items.begin(), row.items.end());
    std::string joined = "x";
    take_leading_text(items, joined);
    EXPECT_EQ(joined, row.joined) << row.name;
    EXPECT_EQ(testing::describe_all(std::vector<DriverItem>(items.begin(), items.end())),
              testing::describe_all(row.left))
        << row.name;
  }
}

}  // namespace
}  // namespace tolvane::providers
