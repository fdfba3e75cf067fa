/*
 * Checks how `StreamEvent` is written as one JSON line. The tests cover key order for each event
 * kind, escaping of texts, the millisecond timestamp taken from the system clock, and appending a
 * written line with `push_stream_event`. Expected lines are compared as exact strings, so a change
 * in key order or number format breaks them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/read.h"
#include "protocol/stream_event.h"

namespace tolvane::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ProtocolStreamEvent, LinesHoldTheirKeysInOrder) {
  struct Row {
    const char* name;
    StreamEvent event;
    const char* expected;
  };
  // Lifecycle events share "phase":"lifecycle". Finish and error also carry "done":true, and error
  // adds its message. An intent has phase "final" with its name and payload. Sequence numbers span
  // the full 64-bit unsigned range, and a null payload is still written.
  const Row rows[] = {
      {"start", StreamEvent::stream_start(1, "planner"),
       R"({"seq":1,"ts_ms":1700000000123,"event":"stream_start","phase":"lifecycle","agent":"planner"})"},
      {"finish", StreamEvent::stream_finish(2, "planner"),
       R"({"seq":2,"ts_ms":1700000000123,"event":"stream_finish","phase":"lifecycle","agent":"planner","done":true})"},
      {"error", StreamEvent::stream_error(3, "planner", "Driver error: boom"),
       R"({"seq":3,"ts_ms":1700000000123,"event":"stream_error","phase":"lifecycle","agent":"planner","done":true,"error":"Driver error: boom"})"},
      {"intent", StreamEvent::intent(4, "planner", "tool_call", Json::parse(R"({"name":"search","args":{"q":"cats","n":1.5}})")),
       R"({"seq":4,"ts_ms":1700000000123,"event":"intent","phase":"final","agent":"planner","name":"tool_call","payload":{"name":"search","args":{"q":"cats","n":1.5}}})"},
      {"null payload is written", StreamEvent::intent(18446744073709551615ULL, "a", "x", Json(nullptr)),
       R"({"seq":18446744073709551615,"ts_ms":1700000000123,"event":"intent","phase":"final","agent":"a","name":"x","payload":null})"},
      {"texts are escaped",
       StreamEvent::stream_error(5, "a\"g\\ent\n", "line1\nline2\t\x01 «ok»"),
       R"({"seq":5,"ts_ms":1700000000123,"event":"stream_error","phase":"lifecycle","agent":"a\"g\\ent\n","done":true,"error":"line1\nline2\t\u0001 «ok»"})"},
  };
  for (const Row& row : rows) {
    StreamEvent event = row.event;
    // The constructors stamp the current time, so it is overwritten to make the expected lines
    // fixed.
    event.ts_ms = 1700000000123;
    const std::string line = event.to_json();
    EXPECT_EQ(line, row.expected) << row.name;
    // Each line must hold no raw newline and must read back as JSON. That is why the newline and
    // the control byte 0x01 in the texts are escaped, while «ok» is written as it is.
    EXPECT_EQ(line.find('\n'), std::string::npos) << row.name;
    EXPECT_TRUE(json::parse(line).has_value()) << row.name;
  }
}

TEST(ProtocolStreamEvent, PhaseTexts) {
  EXPECT_EQ(stream_phase_text(StreamPhase::Partial), "partial");
  EXPECT_EQ(stream_phase_text(StreamPhase::Final), "final");
  EXPECT_EQ(stream_phase_text(StreamPhase::Lifecycle), "lifecycle");
}

TEST(ProtocolStreamEvent, TimestampIsWholeMillisecondsSinceTheEpoch) {
  struct Row {
    const char* name;
    system_clock::time_point at;
    std::uint64_t expected;
  };
  const system_clock::time_point epoch{};
  // Sub-millisecond parts are truncated: 1 s plus 999,999,000 ns gives 1999. Times before the
  // epoch clamp to 0 and do not wrap around.
  const Row rows[] = {
      {"the epoch", epoch, 0},
      {"rounded down", epoch + seconds(1) + nanoseconds(999'999'999 / 1000 * 1000), 1999},
      {"a recent date", epoch + milliseconds(1'700'000'000'123), 1'700'000'000'123},
      {"just before the epoch", epoch - std::chrono::microseconds(1), 0},
      {"long before the epoch", epoch - seconds(86400 * 365), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(epoch_millis(row.at), row.expected) << row.name;

  // Reading the clock before and after construction brackets the event's own stamp.
  const std::uint64_t before = epoch_millis(system_clock::now());
  const StreamEvent event = StreamEvent::stream_start(1, "a");
  const std::uint64_t after = epoch_millis(system_clock::now());
  EXPECT_GE(event.ts_ms, before);
  EXPECT_LE(event.ts_ms, after);
}

TEST(ProtocolStreamEvent, PushAppendsTheLine) {
  std::vector<std::string> lines = {"earlier"};
  StreamEvent event = StreamEvent::stream_finish(7, "agent");
  event.ts_ms = 42;
  // The line is appended after the existing ones, which are left untouched.
  push_stream_event(lines, std::move(event));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(lines[1],
            R"({"seq":7,"ts_ms":42,"event":"stream_finish","phase":"lifecycle","agent":"agent","done":true})");
}

}  // namespace
}  // namespace tolvane::protocol
