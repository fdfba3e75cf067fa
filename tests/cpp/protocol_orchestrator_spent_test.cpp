// A listener that lets go of the value of a settled response text during its call (the Python
// handler does, before it makes its own copies of a long text) hears exactly what one that keeps
// every value hears: the emitter remembers such a text by a digest, never by the value, and an
// answer scanned again does not deliver it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/release.h"
#include "json/write.h"
#include "protocol_orchestrator_support.h"

namespace tolvane::protocol {
namespace {

struct Heard {
  std::vector<std::string> lines;
  std::size_t spent = 0;  // calls offered a value to let go of
};

// The partial events (compact payload and delta), then the final ones, of one turn whose
// listener lets go of spent values when `release` is set. A tool registered after the chunk
// `register_after` makes the next pass scan the whole answer again, so the settled blocks are
// offered again and compared with what was delivered.
Heard run(const std::vector<std::string>& chunks, bool release, std::size_t register_after) {
  Orchestrator orchestrator;
  testing::register_agent(orchestrator, testing::sample_agent());
  Heard heard;
  orchestrator.set_final_callback([&](std::string kind, Json value) {
    heard.lines.push_back("final " + kind + " " + json::compact(value));
  });
  orchestrator.set_partial_callback(
      [&](const std::string& kind, const Json& value, const TextDelta* delta) {
        std::string line = "partial " + kind + " " + json::compact(with_text(value, delta));
        if (delta != nullptr) line += " delta " + std::string(delta->added);
        heard.lines.push_back(std::move(line));
        if (delta != nullptr && delta->spent != nullptr) {
          ++heard.spent;
          if (release) json::release(*delta->spent);
        }
      });
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    orchestrator.push_chunk(chunks[i]);
    if (i + 1 == register_after) {
      orchestrator.register_tool("later", Json::object(), nullptr);
    }
  }
  orchestrator.finish();
  return heard;
}

TEST(ProtocolOrchestratorSpentValue, ReleasedValuesChangeNothingHeard) {
  const std::string answer =
      "[response_text]first text, whole in one chunk[/response_text]\n"
      "[response_text]second [text] with a bracket[/response_text] loose "
      "[tool_call: search]\nquery: cats\n[/tool_call][response_text]third";
  // In small chunks, a settled text was heard already, as it grew; in two, the first two texts
  // are settled whole and offered once, or again after the registration.
  const std::size_t cut = answer.find(" loose");
  const std::vector<std::vector<std::string>> chunkings = {
      testing::chunks_of(answer, 7), {answer.substr(0, cut), answer.substr(cut)}};
  // The tool registered midway is not in the answer: nothing heard changes with it.
  for (const std::vector<std::string>& chunks : chunkings) {
    const Heard expected = run(chunks, false, 0);
    for (const bool release : {false, true}) {
      for (const std::size_t register_after : {std::size_t{0}, std::size_t{1}}) {
        const Heard heard = run(chunks, release, register_after);
        EXPECT_EQ(heard.lines, expected.lines)
            << chunks.size() << " chunks, released " << release << ", registered after "
            << register_after;
        if (chunks.size() == 2) EXPECT_GT(heard.spent, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
