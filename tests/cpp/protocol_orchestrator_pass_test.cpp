// Event sequences of whole turns: the answer fed in fixed chunks, then the final pass, compared
// line by line with the golden logs in tests/data/protocol/orchestrator/ (one delivered event a
// line: "partial" or "final", the kind, the compact payload).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_orchestrator_support.h"
#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

using testing::AgentOptions;
using testing::chunks_of;
using testing::EventLog;

// One chunk per character (code point), so that no chunk splits one.
std::vector<std::string> characters_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = text::decode_utf8(text, at).length;
    out.emplace_back(text.substr(at, length));
    at += length;
  }
  return out;
}

EventLog run_turn(const std::vector<std::string>& chunks, AgentOptions options = {}) {
  Orchestrator orchestrator;
  testing::register_agent(orchestrator, testing::sample_agent(), options);
  EventLog log;
  log.attach(orchestrator);
  for (const std::string& chunk : chunks) orchestrator.push_chunk(chunk);
  orchestrator.finish();
  return log;
}

struct GoldenCase {
  const char* name;  // the golden log is tests/data/protocol/orchestrator/{name}.events
  std::vector<std::string> chunks;
  AgentOptions options;
};

const std::vector<GoldenCase>& golden_cases() {
  static const std::vector<GoldenCase> cases = {
      {"untagged_text_per_character", characters_of("Hi, Zoë!"), {}},
      {"streamed_tool_call",
       chunks_of("[tool_call: book]\nguest_name: Ann\nnights: 2\n[/tool_call]", 8), {}},
      {"tag_beginning_held_back", characters_of("[tool_c"), {}},
      {"tag_beginning_becomes_empty_tool_call", {"[result]ok[/result]", "[", "too", "l_c", "all: search]"}, {}},
      {"two_schema_blocks",
       chunks_of("[schema: Output]\ntitle: Draft\n[/schema]\n[tool_call: search]\nquery: cats\n"
                 "[/tool_call]\n[schema: Output]\ntitle: Final\nscore: 9\n[/schema]\n"
                 "[response_text]Done.[/response_text]",
                 12),
       {}},
      {"render_before_components",
       chunks_of("[render_component]\nroot: \"c1\"\n[/render_component]\n"
                 "[component: Card, c_id: \"c1\"]\ntitle: Hi\nchildren: [\"c2\"]\n[/component]\n"
                 "[component: Button, c_id: \"c2\"]\nlabel: Go\naction_click: submit\n"
                 "[/component]",
                 16),
       {}},
      {"segments_across_result_blocks",
       chunks_of("[tool_call: search]\nquery: cats\n[/tool_call]\n[result]\nfound: 3\n[/result]\n"
                 "[response_text]\nThree cats.\n[/response_text]",
                 10),
       {}},
      {"unreadable_custom_intent",
       chunks_of("[custom: escalate]\nthe customer is upset\n[/custom]", 9), {}},
      {"two_response_text_blocks",
       chunks_of("[response_text]One.[/response_text][response_text]Two!![/response_text]", 6),
       {}},
      {"no_blocks_response_text_enabled", chunks_of("[tool_call: ]Just text[/tool_call]", 12), {}},
      {"no_blocks_response_text_disabled", chunks_of("[tool_call: ]Just text[/tool_call]", 12),
       {.response_text = false}},
  };
  return cases;
}

// With TOLVANE_UPDATE_GOLDEN set, the logs are written instead of compared (then reviewed).
TEST(ProtocolOrchestratorPass, GoldenEventSequences) {
  const bool update = std::getenv("TOLVANE_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : golden_cases()) {
    const std::string actual = run_turn(c.chunks, c.options).text();
    const std::string file = std::string(c.name) + ".events";
    if (update) {
      std::ofstream(std::string(TOLVANE_TEST_DATA_DIR) + "/protocol/orchestrator/" + file,
                    std::ios::binary)
          << actual;
      continue;
    }
    EXPECT_EQ(actual, testing::read_orchestrator_data(file)) << c.name;
  }
}

// However the answer is cut, the final events are the same.
TEST(ProtocolOrchestratorPass, FinalsIndependentOfChunking) {
  for (const GoldenCase& c : golden_cases()) {
    std::string answer;
    for (const std::string& chunk : c.chunks) answer += chunk;
    const std::vector<std::string> expected = run_turn({answer}, c.options).finals();
    for (std::size_t size : {1, 2, 3, 5, 7, 13, 64}) {
      EXPECT_EQ(run_turn(chunks_of(answer, size), c.options).finals(), expected)
          << c.name << " in chunks of " << size;
    }
  }
}

}  // namespace
}  // namespace tolvane::protocol
