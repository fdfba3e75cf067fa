#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/partials.h"

namespace tolvane::protocol {
namespace {

struct Report {
  std::uint64_t segment;
  std::string text;
  std::string expected;  // the delta
  bool extends;
};
struct Sequence {
  const char* name;
  std::vector<Report> reports;
};

// Each table is one sequence of reports against a fresh tracker, the texts given as they are.
TEST(ProtocolPartials, DeltaIsWhatASegmentGainedSinceItsLastReport) {
  const Sequence sequences[] = {
      {"growing text",
       {{0, "Hel", "Hel", false}, {0, "Hello", "lo", true}, {0, "Hello, world", ", world", true}}},
      {"repeated text gives nothing", {{0, "Hi", "Hi", false}, {0, "Hi", "", true}}},
      {"shortened text is given whole and replaces the stored one",
       {{0, "Hello", "Hello", false},
        {0, "Help", "Help", false},
        {0, "Hel", "Hel", false},
        {0, "Hello", "lo", true}}},
      {"segments are apart",
       {{1, "one", "one", false},
        {2, "two", "two", false},
        {1, "one more", " more", true},
        {2, "two more", " more", true}}},
      {"multi-byte characters",
       {{0, "日本", "日本", false}, {0, "日本語 🌍", "語 🌍", true}, {0, "日本語 🌎", "日本語 🌎", false}}},
      {"a stored text cut inside a character never splits one",
       {{0, "caf\xC3", "caf\xC3", false}, {0, "café", "é", false}}},
      {"the empty text", {{0, "", "", false}, {0, "x", "x", true}}},
  };
  for (const Sequence& sequence : sequences) {
    PartialsTracker tracker;
    for (std::size_t i = 0; i < sequence.reports.size(); ++i) {
      const Report& r = sequence.reports[i];
      const TextDelta delta = tracker.delta("", r.segment, r.text, std::nullopt);
      EXPECT_EQ(delta.added, r.expected) << sequence.name << ", report " << i;
      EXPECT_EQ(delta.extends, r.extends) << sequence.name << ", report " << i;
      EXPECT_EQ(delta.segment, r.segment) << sequence.name << ", report " << i;
    }
  }
}

// Texts that lie in the answer, given by place, as the answer grows: the same deltas as the texts
// given as they are, and a text remembered for nobody counts as reported but was not heard.
TEST(ProtocolPartials, TextsByPlaceInTheAnswer) {
  const std::string answer = "[response_text]Hello, world[/response_text] and more";
  const auto at = [](std::size_t begin, std::size_t end) { return AnswerSpan{begin, end}; };
  const auto text = [&](AnswerSpan span) {
    return std::string_view(answer).substr(span.begin, span.end - span.begin);
  };
  PartialsTracker tracker;
  TextDelta delta = tracker.delta(answer, 0, text(at(15, 18)), at(15, 18));
  EXPECT_EQ(delta.added, "Hel");
  EXPECT_FALSE(delta.extends);
  delta = tracker.delta(answer, 0, text(at(15, 20)), at(15, 20));
  EXPECT_EQ(delta.added, "lo");
  EXPECT_TRUE(delta.extends);
  tracker.remember(0, at(15, 22));  // "Hello, " reached nobody
  delta = tracker.delta(answer, 0, text(at(15, 27)), at(15, 27));
  EXPECT_EQ(delta.added, "world");
  EXPECT_FALSE(delta.extends);  // the listener was not given "Hello, "
  // The same text given as it is, then by another place.
  delta = tracker.delta(answer, 0, "Hello, world", std::nullopt);
  EXPECT_EQ(delta.added, "");
  EXPECT_TRUE(delta.extends);
  delta = tracker.delta(answer, 0, text(at(15, 20)), at(15, 20));
  EXPECT_EQ(delta.added, "Hello");
  delta = tracker.delta(answer, 0, "Hello there", std::nullopt);
  EXPECT_EQ(delta.added, " there");
}

// A reset forgets every text: the next report of a segment is delivered whole, and the texts
// after it are numbered apart from those before.
TEST(ProtocolPartials, ClearForgetsAndRenumbers) {
  PartialsTracker tracker;
  const TextDelta before = tracker.delta("", 0, "Hello", std::nullopt);
  tracker.clear();
  const TextDelta after = tracker.delta("", 0, "Hello world", std::nullopt);
  EXPECT_EQ(after.added, "Hello world");
  EXPECT_FALSE(after.extends);
  EXPECT_NE(before.stream, after.stream);
  EXPECT_NE(PartialsTracker().delta("", 0, "x", std::nullopt).stream, after.stream);
}

}  // namespace
}  // namespace tolvane::protocol
