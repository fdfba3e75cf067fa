/*
 * Tests the timing log, which writes to standard error. A span is enabled only when
 * TOLVANE_DEBUG_TIMING holds one of a few exact values at the moment the span starts. The tests
 * set the variable, capture standard error, start a span and mark it, then match the lines with a
 * regex. A last test checks epoch_millis on fixed time points.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "engine/timing_log.h"

namespace tolvane::engine {
namespace {

// The environment is process-wide, so every test that sets the variable unsets it at its end. The
// final argument 1 overwrites an earlier value.
void set_variable(const std::optional<std::string>& value) {
  if (value) {
    setenv("TOLVANE_DEBUG_TIMING", value->c_str(), 1);
  } else {
    unsetenv("TOLVANE_DEBUG_TIMING");
  }
}

// What a span writes to standard error when started under `value` and marked twice.
std::string lines_of_a_span(const std::optional<std::string>& value) {
  // The variable must be set before start, because the span reads it only then.
  set_variable(value);
  ::testing::internal::CaptureStderr();
  const TimingLog span = TimingLog::start(kEngineRunSpan);
  span.mark("built initial scope");
  span.mark("evaluated model config");
  return ::testing::internal::GetCapturedStderr();
}

TEST(EngineTimingLog, AcceptedValuesWriteAStartLineAndOneLinePerMark) {
  const std::regex expected(
      "\\[tolvane\\]\\[timing\\]\\[native\\] native\\.engine\\.run \\+0ms start\n"
      "\\[tolvane\\]\\[timing\\]\\[native\\] native\\.engine\\.run \\+[0-9]+ms built initial scope\n"
      "\\[tolvane\\]\\[timing\\]\\[native\\] native\\.engine\\.run \\+[0-9]+ms evaluated model config\n");
  // Only these five spellings are accepted. Mixed case such as "True", and any added whitespace,
  // are rejected, as the next test shows.
  for (const char* value : {"true", "TRUE", "yes", "YES", "1"}) {
    const std::string written = lines_of_a_span(value);
    EXPECT_TRUE(std::regex_match(written, expected)) << value << ":\n" << written;
  }
  set_variable(std::nullopt);
}

TEST(EngineTimingLog, OtherValuesWriteNothing) {
  const std::optional<std::string> values[] = {std::nullopt, "", "True", "Yes", "yES", "on",
                                               "0", "false", "1 ", " 1", "true\n", "11"};
  for (const auto& value : values) {
    EXPECT_EQ(lines_of_a_span(value), "") << (value ? "\"" + *value + "\"" : "unset");
  }
  set_variable(std::nullopt);
}

TEST(EngineTimingLog, TheVariableIsReadWhenASpanStarts) {
  set_variable(std::nullopt);
  ::testing::internal::CaptureStderr();
  const TimingLog quiet = TimingLog::start(kBridgeNewSpan);
  set_variable("1");
  // Written nothing: quiet was started while the variable was unset, so setting it afterwards does
  // not enable it.
  quiet.mark("parsed ir");
  const TimingLog loud = TimingLog::start(kBridgeRunSpan);
  set_variable(std::nullopt);
  // Still written: loud was enabled when it started, so unsetting the variable now does not
  // silence it.
  loud.mark("engine run complete");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(quiet.enabled());
  EXPECT_TRUE(loud.enabled());
  EXPECT_TRUE(std::regex_match(
      written, std::regex("\\[tolvane\\]\\[timing\\]\\[native\\] native\\.bridge\\.run_async \\+0ms start\n"
                          "\\[tolvane\\]\\[timing\\]\\[native\\] native\\.bridge\\.run_async \\+[0-9]+ms engine run complete\n")))
      << written;
}

TEST(EngineTimingLog, EpochMillisAreWholeMillisecondsSinceTheEpoch) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::chrono::system_clock::time_point at;
    std::uint64_t expected;
  };
  const std::chrono::system_clock::time_point epoch{};
  // "rounded down" is 1 s plus 999'999'000 ns, because the integer division drops the last three
  // digits; truncated to whole milliseconds that is 1999. Time points before the epoch give 0
  // rather than a wrapped value.
  const Row rows[] = {
      {"the epoch", epoch, 0},
      {"rounded down", epoch + seconds(1) + nanoseconds(999'999'999 / 1000 * 1000), 1999},
      {"a recent date", epoch + milliseconds(1'700'000'000'123), 1'700'000'000'123},
      {"just before the epoch", epoch - std::chrono::microseconds(1), 0},
      {"long before the epoch", epoch - seconds(86400 * 365), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(epoch_millis(row.at), row.expected) << row.name;
}

}  // namespace
}  // namespace tolvane::engine
