// Event sequences of whole turns: the answer fed in fixed chunks, then the final pass, compared
// line by line with the golden logs in tests/data/protocol/orchestrator/ (one delivered event a
// line: "partial" or "final", the kind, the compact payload).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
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
      {"two_calls_of_one_tool",
       chunks_of("[tool_call: search]\nquery: cats\n[/tool_call]\n"
                 "[tool_call: search]\nquery: dogs\n[/tool_call]",
                 9),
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

// Blocks that share a partial key (response-text segments, calls of one tool) are remembered
// apart: however the answer is cut, a block's partial payload is delivered only when it changed
// since the block's last one, and the last one delivered is the one the whole answer gives.
TEST(ProtocolOrchestratorPass, EachChangedPayloadOnce) {
  const struct {
    const char* name;
    std::string_view answer;
  } rows[] = {
      {"two response-text segments",
       "[response_text]\nFirst part.\n[/response_text]\n[response_text]Second, longer part."
       "[/response_text]"},
      {"loose text, then response text", "Hello there. [response_text]And more.[/response_text]"},
      {"two calls of one tool, text between",
       "[tool_call: search]\nquery: cats\nlimit: 3\n[/tool_call]\n[response_text]ok"
       "[/response_text][tool_call: search]\nquery: dogs\n[/tool_call]"},
      {"three calls of one tool, one still open",
       "[tool_call: search]query: a[/tool_call][tool_call: search]query: b[/tool_call]"
       "[tool_call: search]\nquery: c"},
  };
  const auto by_segment = [](const EventLog& log) {
    std::map<std::uint64_t, std::vector<std::string>> out;
    for (const std::string& line : log.lines) {
      if (!line.starts_with("partial ")) continue;
      const auto value = json::parse(std::string_view(line).substr(line.find('{')));
      EXPECT_TRUE(value.has_value()) << line;
      if (value) out[(*value)["segment"].get<std::uint64_t>()].push_back(line);
    }
    return out;
  };
  for (const auto& row : rows) {
    const auto whole = by_segment(run_turn({std::string(row.answer)}));
    for (std::size_t size : {1, 2, 3, 4, 7}) {
      const auto streamed = by_segment(run_turn(chunks_of(row.answer, size)));
      ASSERT_EQ(streamed.size(), whole.size()) << row.name << " in chunks of " << size;
      for (const auto& [segment, lines] : streamed) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
          EXPECT_NE(lines[i], lines[i - 1])
              << row.name << " in chunks of " << size << ": segment " << segment;
        }
        EXPECT_EQ(lines.back(), whole.at(segment).back())
            << row.name << " in chunks of " << size << ": segment " << segment;
      }
    }
  }
}

// Taking the answer out hands over its whole text and leaves the orchestrator as a new one: the
// next answer gives the events it would give alone (same segments, no repeat suppressed).
TEST(ProtocolOrchestratorPass, TakenAnswerLeavesNothingBehind) {
  const std::string first = "[response_text]Same words.[/response_text][tool_call: search]query: a";
  const std::vector<std::string> second = chunks_of(first + "[/tool_call]", 5);
  Orchestrator orchestrator;
  testing::register_agent(orchestrator, testing::sample_agent());
  EventLog log;
  log.attach(orchestrator);
  for (const std::string& chunk : chunks_of(first, 3)) orchestrator.push_chunk(chunk);
  EXPECT_EQ(orchestrator.take_answer(), first);
  EXPECT_EQ(orchestrator.buffer(), "");
  log.lines.clear();
  for (const std::string& chunk : second) orchestrator.push_chunk(chunk);
  orchestrator.finish();
  EXPECT_EQ(log.text(), run_turn(second).text());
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
