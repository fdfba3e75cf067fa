// Events of single blocks at partial and final passes, and whole turns around the edges of the
// orchestrator's life: empty answers, resets, calls made from inside a callback.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/write.h"
#include "protocol/block_scanner.h"
#include "protocol/orchestrator_events.h"
#include "protocol_orchestrator_support.h"

namespace tolvane::protocol {
namespace {

using testing::EventLog;

// Builds one orchestrator with the sample agent registered, once, as a function-local static, and
// hands out its registry. Every row of SingleBlockEvents reads this same registry, and the
// returned reference stays valid because the static lives to the end of the program.
const OrchestratorRegistry& sample_registry() {
  static const Orchestrator orchestrator = [] {
    Orchestrator o;
    testing::register_agent(o, testing::sample_agent());
    return o;
  }();
  return orchestrator.registry();
}

// Makes a block whose raw text is the content wrapped in "[tag]" and "[/tag]", so a final
// payload's "_raw" for content "title: T" reads "[tag]title: T[/tag]". The content is copied, not
// moved, because it is used twice: once as the body and once inside the raw text.
Block block(BlockKind kind, std::string content, std::optional<std::string> name = std::nullopt,
            std::optional<std::string> c_id = std::nullopt) {
  return Block{content, "[tag]" + content + "[/tag]", std::move(name), std::move(c_id),
               std::move(kind)};
}

// "kind payload", or "none".
std::string describe(const std::optional<PassEvent>& event) {
  if (!event) return "none";
  // A deferred event gets "(deferred)" between its kind and its payload, as in "response_schema
  // (deferred) {...}", so each row checks the flag along with the payload.
  return event->kind + (event->deferred ? " (deferred) " : " ") + json::compact(event->payload);
}

// Calls block_event on each row's block at segment 4, once as a partial pass and once as a final
// one, and compares a one-line description of what comes back.
TEST(ProtocolOrchestratorBlocks, SingleBlockEvents) {
  ComponentRegistry components;
  // Only c1 is known. A render request naming "c1", 3 and "zz" therefore gets one tree, for c1,
  // while its roots list keeps all three entries.
  components.insert_or_assign("c1", Json{{"type", "Button"}, {"c_id", "c1"}});
  struct Row {
    const char* name;
    Block input;
    std::string_view partial;  // at segment 4
    std::string_view final;
  };
  // Partial payloads list every declared key not yet read as {"$state":"pending"} and carry
  // partial, complete, mode, segment and raw. Final payloads keep only the keys that were read and
  // add "_raw". "none" means no event, as for a call without a name, a component without a c_id,
  // or a result or error at either pass.
  const Row rows[] = {
      {"schema without a name uses the Output table and skeleton",
       block(BlockKind::Schema, "title: T"),
       R"(response_schema (deferred) {"type":"","response":{"title":"T","score":{"$state":"pending"}},)"
       R"("partial":true,"complete":false,"mode":"structured","segment":4,"raw":"title: T"})",
       R"(response_schema (deferred) {"type":"","response":{"title":"T"},"_raw":"[tag]title: T[/tag]"})"},
      {"schema read up to its last readable line",
       block(BlockKind::Schema, "score: 2\n- cut", "Output"),
       R"(response_schema (deferred) {"type":"Output","response":{"title":{"$state":"pending"},"score":2},)"
       R"("partial":true,"complete":false,"mode":"structured","segment":4,"raw":"score: 2\n- cut"})",
       R"(response_schema (deferred) {"type":"Output","response":{"score":2},)"
       R"("_raw":"[tag]score: 2\n- cut[/tag]"})"},
      {"schema never readable", block(BlockKind::Schema, "- a\nb", "Output"),
       R"(response_schema (deferred) {"type":"Output","response":{"title":{"$state":"pending"},)"
       R"("score":{"$state":"pending"}},"partial":true,"complete":false,"mode":"structured",)"
       R"("segment":4,"raw":"- a\nb"})",
       "none"},
      {"tool call with an empty body", block(BlockKind::ToolCall, "", "ping"), "none",
       R"(tool_call {"type":"ping","args":{},"_raw":"[tag][/tag]"})"},
      {"tool call whose body never reads", block(BlockKind::ToolCall, "- a\nb", "search"),
       R"(tool_call {"type":"search","args":{"query":{"$state":"pending"},"limit":{"$state":"pending"},)"
       R"("filters":[]},"partial":true,"complete":false,"mode":"structured","segment":4,"raw":"- a\nb"})",
       "none"},
      {"call to a name never registered", block(BlockKind::WorkflowCall, "b_c: 1", "nope"),
       R"(workflow_call {"type":"nope","args":{"b_c":1},"partial":true,"complete":false,)"
       R"("mode":"structured","segment":4,"raw":"b_c: 1"})",
       R"(workflow_call {"type":"nope","args":{"b_c":1},"_raw":"[tag]b_c: 1[/tag]"})"},
      {"helper input by flat names", block(BlockKind::Helper, "city: Oslo", "mailer"),
       R"(helper_call {"type":"mailer","args":{"street":{"$state":"pending"},"city":"Oslo"},)"
       R"("partial":true,"complete":false,"mode":"structured","segment":4,"raw":"city: Oslo"})",
       R"(helper_call {"type":"mailer","args":{"city":"Oslo"},"_raw":"[tag]city: Oslo[/tag]"})"},
      {"call without a name", block(BlockKind::ToolCall, "a: 1"), "none", "none"},
      {"component without a c_id", block(BlockKind::Component, "title: x", "Card"), "none", "none"},
      {"component whose body never reads", block(BlockKind::Component, "- a\nb", "Button", "b1"),
       R"(component {"type":"Button","c_id":"b1","props":{"label":{"$state":"pending"}},)"
       R"("action":{"click":{"$state":"pending"}},"partial":true,"complete":false,)"
       R"("mode":"structured","segment":4,"raw":"- a\nb"})",
       "none"},
      {"render roots: an id, a number, an unknown id",
       block(BlockKind::RenderComponent, "roots: [\"c1\", 3, \"zz\"]"),
       R"(render_component {"roots":["c1",3,"zz"],"trees":[{"type":"Button","c_id":"c1"}],)"
       R"("registry":{"c1":{"type":"Button","c_id":"c1"}},"partial":true,"complete":false,)"
       R"("mode":"structured","segment":4,"raw":"roots: [\"c1\", 3, \"zz\"]"})",
       R"(render_component {"roots":["c1",3,"zz"],"trees":[{"type":"Button","c_id":"c1"}],)"
       R"("registry":{"c1":{"type":"Button","c_id":"c1"}},"_raw":"[tag]roots: [\"c1\", 3, \"zz\"][/tag]"})"},
      {"render whose body never reads", block(BlockKind::RenderComponent, "- a\nb"),
       R"(render_component {"registry":{"c1":{"type":"Button","c_id":"c1"}},"partial":true,)"
       R"("complete":false,"mode":"structured","segment":4,"raw":"- a\nb"})",
       R"(render_component {"registry":{"c1":{"type":"Button","c_id":"c1"}},"_raw":"[tag]- a\nb[/tag]"})"},
      {"custom intent by flat names", block(BlockKind::custom("escalate"), "level: 2"),
       R"(escalate {"reason":{"$state":"pending"},"level":2,"partial":true,"complete":false,)"
       R"("mode":"structured","segment":4,"raw":"level: 2"})",
       R"(escalate {"level":2,"_raw":"[tag]level: 2[/tag]"})"},
      {"response text that is only a closer's beginning", block(BlockKind::ResponseText, "[/respo"),
       "none", R"(response_text {"text":"[/respo","_raw":"[tag][/respo[/tag]"})"},
      {"response text of tags alone", block(BlockKind::ResponseText, "[tool_call: x]"), "none",
       "none"},
      {"result", block(BlockKind::Result, "ok"), "none", "none"},
      {"error", block(BlockKind::Error, "boom"), "none", "none"},
  };
  for (const Row& row : rows) {
    // Block, segment and components are the same at both passes, so only the final flag differs
    // between the two checks.
    EXPECT_EQ(describe(block_event(sample_registry(), row.input, 4, false, components)), row.partial)
        << row.name << " (partial)";
    EXPECT_EQ(describe(block_event(sample_registry(), row.input, 4, true, components)), row.final)
        << row.name << " (final)";
  }
}

TEST(ProtocolOrchestratorBlocks, EmptyAnswers) {
  // Each answer yields no event at either pass: whitespace alone (including an ideographic space),
  // a result block alone, and an opener cut before its closing bracket.
  for (std::string_view answer : {"", " \n\t\u3000", "[result]x[/result]", "[tool_call: x"}) {
    Orchestrator orchestrator;
    testing::register_agent(orchestrator, testing::sample_agent());
    EventLog log;
    log.attach(orchestrator);
    // The whole answer goes in as one chunk, then the final pass runs; the log must stay empty
    // through both.
    orchestrator.push_chunk(answer);
    orchestrator.finish();
    EXPECT_EQ(log.text(), "") << answer;
  }
}

// Runs the same answer for two turns with a reset between them. The second turn's lines equal the
// first's, so segments start again at 0 and the first turn's finals are delivered again.
TEST(ProtocolOrchestratorBlocks, ResetStartsAFreshTurn) {
  Orchestrator orchestrator;
  testing::register_agent(orchestrator, testing::sample_agent());
  EventLog log;
  log.attach(orchestrator);
  const std::string answer = "[tool_call: search]\nquery: x\n[/tool_call]\n[response_text]Hi[/response_text]";
  for (int turn = 0; turn < 2; ++turn) {
    // Chunks of 16 cut the answer inside the closer: the second chunk ends in "[/t". That
    // beginning shows in the first partial's raw until "ool_call]" completes the closer in the
    // next chunk.
    for (const std::string& chunk : testing::chunks_of(answer, 16)) orchestrator.push_chunk(chunk);
    orchestrator.finish();
    orchestrator.finish();  // a second final pass delivers nothing new
    orchestrator.reset();
    // Reset empties the buffer, so the second turn's text is not appended to the first.
    EXPECT_EQ(orchestrator.buffer(), "");
  }
  // One turn's lines are two tool-call partials (raw with and then without the closer's
  // beginning), one response-text partial reading "Hi", then both finals. The second finish adds
  // nothing.
  const std::vector<std::string> turn = {
      R"(partial tool_call {"type":"search","args":{"query":"x","limit":{"$state":"pending"},)"
      R"("filters":[]},"partial":true,"complete":false,"mode":"structured","segment":0,)"
      R"("raw":"query: x\n[/t"})",
      R"(partial tool_call {"type":"search","args":{"query":"x","limit":{"$state":"pending"},)"
      R"("filters":[]},"partial":true,"complete":false,"mode":"structured","segment":0,"raw":"query: x"})",
      R"(partial response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"Hi","raw":"Hi"})",
      R"(final tool_call {"type":"search","args":{"query":"x"},"_raw":"[tool_call: search]\nquery: x\n[/tool_call]"})",
      R"(final response_text {"text":"Hi","_raw":"[response_text]Hi[/response_text]"})",
  };
  std::vector<std::string> both = turn;
  both.insert(both.end(), turn.begin(), turn.end());
  EXPECT_EQ(log.lines, both);
}

// A callback that feeds the orchestrator again: the chunk is kept for the next pass, a final
// pass or reset asked for from inside is ignored, a registration applies from the next pass,
// and the pass in progress is not disturbed.
TEST(ProtocolOrchestratorBlocks, CallsFromInsideACallback) {
  Orchestrator orchestrator;
  testing::register_agent(orchestrator, testing::sample_agent());
  std::vector<std::string> seen;
  bool fed = false;
  // The flag fed makes the calls run on the first partial event only; later partials just record
  // what they see.
  orchestrator.set_partial_callback([&](std::string kind, Json value) {
    seen.push_back("partial " + kind + " " + json::compact(value["text"]));
    if (!fed) {
      fed = true;
      orchestrator.reset();
      orchestrator.finish();
      // This registration happens in the middle of a pass, which must go on undisturbed.
      orchestrator.register_tool("late", Json{{"x", "int"}}, nullptr);
      orchestrator.push_chunk(" world");
    }
  });
  orchestrator.set_final_callback([&](std::string kind, Json value) {
    seen.push_back("final " + kind + " " + json::compact(value["text"]));
  });
  orchestrator.push_chunk("Hello");
  // The chunk pushed inside the callback is already in the buffer, and the reset asked for there
  // did not clear "Hello". No event ever reads "Hello world" alone, because the next pass also
  // sees "!".
  EXPECT_EQ(orchestrator.buffer(), "Hello world");
  orchestrator.push_chunk("!");
  orchestrator.finish();
  // The finish called inside the callback delivered no final; the only final comes from the finish
  // at the end of the test.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(partial response_text "Hello")",
                                            R"(partial response_text "Hello world!")",
                                            R"(final response_text "Hello world!")"}));
}

// The scanner's settled blocks: those no appended text can change.
TEST(ProtocolOrchestratorBlocks, ScannerSettledBlocks) {
  // blocks counts the settled blocks, and position is where the settled part of the text ends. In
  // the last row that is 18 = 8 + 1 + 9, with one for "ä".
  struct Row {
    std::string_view text;
    std::size_t blocks;
    std::size_t position;
  };
  // Loose text before a block moves position but adds no block: "intro " (6) plus the 27 of
  // "[tool_call: a]x[/tool_call]" gives 33. A closer's beginning, of the block's own kind or of
  // another kind, leaves the block unsettled at 0.
  const Row rows[] = {
      {"loose text only", 0, 0},
      {"[tool_call: a]x[/tool_call]", 1, 27},
      {"intro [tool_call: a]x[/tool_call] [result]y", 1, 33},
      {"[tool_call: a]x[/tool_call][response_text]open", 1, 27},
      // Ended by a whole opener: settled even without its own closer.
      {"[tool_call: a]x[result]y[/result]", 2, 33},
      {"[tool_call: a]x[/tool", 0, 0},
      {"[tool_call: a]x[/respo", 0, 0},
      {"[result]ä[/result]ö", 1, 18},
  };
  for (const Row& row : rows) {
    BlockScanner scanner(row.text);
    // Scans the whole text once, as if all of it had arrived, then reads the settled count and
    // position.
    scanner.scan();
    EXPECT_EQ(scanner.settled().blocks, row.blocks) << row.text;
    EXPECT_EQ(scanner.settled().position, row.position) << row.text;
  }
}

}  // namespace
}  // namespace tolvane::protocol
