#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/write.h"
#include "protocol/partials.h"
#include "python/partial_payload.h"

namespace tolvane::python {
namespace {

// What the listener must receive: the event's compact text with the delta as its last member.
std::string expected_payload(Json value, const protocol::TextDelta& delta) {
  value["delta"] = std::string(delta.added);
  return json::compact(value);
}

Json response_text(const std::string& text, std::uint64_t segment = 0) {
  return Json{{"partial", true}, {"complete", false}, {"mode", "text"},
              {"segment", segment}, {"text", text}, {"raw", text}};
}

// A writer kept across events writes each as `compact` does, whatever became of the texts it
// escaped before: lengthened (also where the last text ended inside a character), rewritten at the
// same length, shortened, another segment, another tracker, "raw" unlike "text".
TEST(PythonPartialPayload, WritesWhatCompactWrites) {
  const std::string long_text(5000, 'a');
  struct Event {
    Json value;
    bool other_tracker = false;
  };
  struct Row {
    const char* name;
    std::vector<Event> events;
  };
  const std::vector<Row> rows = {
      {"grows with escapes", {{response_text(long_text)}, {response_text(long_text + "\"q\"\n\x01")},
                              {response_text(long_text + "\"q\"\n\x01\\ é ✓")}}},
      {"a character completed",
       {{response_text(long_text + "\xE2\x82")}, {response_text(long_text + "\xE2\x82\xAC")},
        {response_text(long_text + "\xE2\x82\xAC\xF0\x9F")},
        {response_text(long_text + "\xE2\x82\xAC\xF0\x9F\x98\x80")}}},
      {"a cut character left as it is",
       {{response_text(long_text + "\xE2\x82")}, {response_text(long_text + "\xE2\x82x")},
        {response_text(long_text + "\xE2\x82x\xFF")}}},
      {"changed at the same length",
       {{response_text(long_text)},
        {response_text(std::string(2500, 'a') + "\"" + std::string(2499, 'a'))}}},
      {"shortened", {{response_text(long_text + "tail")}, {response_text(long_text)},
                     {response_text(long_text + "x")}}},
      {"segments in turn", {{response_text(long_text, 0)}, {response_text("b", 1)},
                            {response_text(long_text + "c", 0)}, {response_text("bd", 1)}}},
      {"another tracker's text of the same size",
       {{response_text(long_text)}, {response_text(long_text + "e"), true},
        {response_text(long_text + "ef")}}},
      {"raw unlike text", {{Json{{"text", long_text}, {"raw", "[response_text]" + long_text}}},
                           {Json{{"raw", "x"}, {"text", long_text + "y"}, {"n", 1}}}}},
      {"raw like text, not said so",
       {{Json{{"text", long_text}, {"raw", long_text}}}, {Json{{"raw", "z"}, {"text", "z"}}}}},
      {"empty", {{Json::object()}, {Json{{"text", ""}}}}},
  };
  for (const Row& row : rows) {
    protocol::PartialsTracker tracker;
    protocol::PartialsTracker other;
    PartialPayloadWriter writer;
    for (std::size_t i = 0; i < row.events.size(); ++i) {
      const Json& value = row.events[i].value;
      const std::string text = value.value("text", std::string());
      protocol::TextDelta delta = (row.events[i].other_tracker ? other : tracker)
                                      .delta("", value.value("segment", 0u), text, std::nullopt);
      delta.raw_is_text = value.contains("raw") && value["raw"] == value["text"];
      writer.write(value, &delta);
      EXPECT_EQ(writer.text(), expected_payload(value, delta)) << row.name << ", event " << i;
    }
    // Other events, their bodies growing, in between.
    for (const std::string& body : {std::string(5000, 'q'), std::string(5000, 'q') + "\"r\n"}) {
      const Json call{{"type", "t"}, {"args", Json::array({1, body})}, {"raw", body}};
      writer.write(call, nullptr);
      EXPECT_EQ(writer.text(), json::compact(call)) << row.name;
    }
  }
}

// Random texts lengthened by random pieces of bytes, some of them cut characters and invalid
// sequences, now and then rewritten from the start; now and then the value leaves its texts to
// the delta, as a text read from the answer does, and the payload is the same.
TEST(PythonPartialPayload, RandomGrowth) {
  std::mt19937 rng(20261215);
  const std::string pieces[] = {"word ", "\n", "\"", "\\", "é", "\xC3", "\xA9", "✓", "\xE2",
                                "\x9C\x93", "\xFF", "\x1F", "\t", std::string(300, 'z')};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::bernoulli_distribution restart(0.02);
  std::bernoulli_distribution elsewhere(0.5);
  protocol::PartialsTracker tracker;
  PartialPayloadWriter writer;
  std::string text;
  for (int step = 0; step < 3000; ++step) {
    if (restart(rng)) text = std::string(4000, 'r');
    text += pieces[pick(rng)];
    const Json value = response_text(text);
    protocol::TextDelta delta = tracker.delta("", 0, text, std::nullopt);
    delta.raw_is_text = true;
    if (elsewhere(rng)) {
      Json frame = value;
      frame["text"] = "";
      frame["raw"] = "";
      delta.text = text;
      delta.text_elsewhere = true;
      writer.write(frame, &delta);
    } else {
      writer.write(value, &delta);
    }
    ASSERT_EQ(writer.text(), expected_payload(value, delta)) << "step " << step;
  }
}

}  // namespace
}  // namespace tolvane::python
