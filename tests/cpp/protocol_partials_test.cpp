#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/partials.h"
#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

// Each table is one sequence of reports against a fresh tracker.
TEST(ProtocolPartials, DeltaIsWhatASegmentGainedSinceItsLastReport) {
  struct Report {
    const char* agent;
    const char* kind;
    std::uint64_t segment;
    std::string text;
    std::string expected;
  };
  struct Sequence {
    const char* name;
    std::vector<Report> reports;
  };
  const Sequence sequences[] = {
      {"growing text",
       {{"a", "response_text", 0, "Hel", "Hel"},
        {"a", "response_text", 0, "Hello", "lo"},
        {"a", "response_text", 0, "Hello, world", ", world"}}},
      {"repeated text gives nothing",
       {{"a", "response_text", 0, "Hi", "Hi"}, {"a", "response_text", 0, "Hi", ""}}},
      {"shortened text is given whole and replaces the stored one",
       {{"a", "response_text", 0, "Hello", "Hello"},
        {"a", "response_text", 0, "Help", "Help"},
        {"a", "response_text", 0, "Hel", "Hel"},
        {"a", "response_text", 0, "Hello", "lo"}}},
      {"segments, kinds and agents are apart",
       {{"a", "response_text", 1, "one", "one"},
        {"a", "response_text", 2, "two", "two"},
        {"a", "other", 1, "one", "one"},
        {"b", "response_text", 1, "one", "one"},
        {"a", "response_text", 1, "one more", " more"},
        {"a", "response_text", 2, "two more", " more"}}},
      {"multi-byte characters",
       {{"a", "response_text", 0, "日本", "日本"},
        {"a", "response_text", 0, "日本語 🌍", "語 🌍"},
        {"a", "response_text", 0, "日本語 🌎", "日本語 🌎"}}},
      {"a stored text cut inside a character never splits one",
       {{"a", "response_text", 0, "caf\xC3", "caf\xC3"},
        {"a", "response_text", 0, "café", "é"}}},
      {"the empty text", {{"a", "k", 0, "", ""}, {"a", "k", 0, "x", "x"}}},
  };
  for (const Sequence& sequence : sequences) {
    PartialsTracker tracker;
    for (std::size_t i = 0; i < sequence.reports.size(); ++i) {
      const Report& r = sequence.reports[i];
      EXPECT_EQ(text_delta(tracker, r.agent, r.kind, r.segment, r.text), r.expected)
          << sequence.name << ", report " << i;
    }
  }
}

TEST(ProtocolPartials, KeyJoinsAgentKindAndSegment) {
  PartialsTracker tracker;
  text_delta(tracker, "planner", "response_text", 2, "x");
  text_delta(tracker, "a:b", "c", 18446744073709551615ULL, "y");
  ASSERT_EQ(tracker.last_text.size(), 2u);
  EXPECT_EQ(tracker.last_text.at("planner:response_text:2"), "x");
  EXPECT_EQ(tracker.last_text.at("a:b:c:18446744073709551615"), "y");
}

}  // namespace
}  // namespace tolvane::protocol
