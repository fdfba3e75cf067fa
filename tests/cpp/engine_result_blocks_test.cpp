/*
 * Tests how call results are written back to the model and how an empty completion is detected and
 * described. render_results writes each CallRecord as a [result] block with YAML name, args and
 * result fields. A tool name is written bare, and workflow and helper names get a "workflow:" or
 * "helper:" prefix. Blocks are joined by one blank line. The YAML quotes strings that a reader
 * would take as numbers, booleans, null, infinities or NaN, uses block scalars for multi-line
 * text, and keeps object keys in input order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/execution/results.h"
#include "engine_test_support.h"

namespace tolvane::engine {
namespace {

using testing::json_of;

// Uses a single tool record with a fixed name and empty args, so only the result part of the block
// differs between rows.
std::string block_of(const Json& result) {
  return render_results({CallRecord{CallKind::Tool, "tool", Json::object(), result}});
}

TEST(EngineResultBlocks, WritesAwkwardValuesSoTheyReadBackAsWritten) {
  struct Row {
    const char* result;  // JSON
    const char* yaml;    // what follows "result:"
  };
  // Only the listed case forms of infinity and NaN are quoted: ".Nan", "-.nan", ".iNF" and "yes"
  // stay plain. "|-" drops the final line feed, while "ends\n" uses "|" to keep one. A first line
  // that starts with a space needs the indentation indicator "|2-". Nested sequences are written
  // as "- - 1".
  const Row rows[] = {
      {R"("42")", " '42'"},
      {R"("-1.5e3")", " '-1.5e3'"},
      {R"("0x1F")", " '0x1F'"},
      {R"("007")", " '007'"},
      {R"("true")", " 'true'"},
      {R"("False")", " 'False'"},
      {R"("NULL")", " 'NULL'"},
      {R"("~")", " '~'"},
      {R"("")", " ''"},
      {R"(".Inf")", " '.Inf'"},
      {R"(".inf")", " '.inf'"},
      {R"("+.INF")", " '+.INF'"},
      {R"("-.Inf")", " '-.Inf'"},
      {R"(".nan")", " '.nan'"},
      {R"(".NaN")", " '.NaN'"},
      {R"(".NAN")", " '.NAN'"},
      {R"(".Nan")", " .Nan"},
      {R"("-.nan")", " -.nan"},
      {R"(".iNF")", " .iNF"},
      {R"("yes")", " yes"},
      {R"("  leading spaces")", " '  leading spaces'"},
      {R"("a: b")", " 'a: b'"},
      {R"("héllo ✓ 日本")", " héllo ✓ 日本"},
      {R"("line 1\nline 2")", " |-\n  line 1\n  line 2"},
      {R"("ends\n")", " |\n  ends"},
      {R"(" indented\nnext")", " |2-\n   indented\n  next"},
      {"{}", " {}"},
      {"[]", " []"},
      {"[[1, 2], [3]]", "\n- - 1\n  - 2\n- - 3"},
      {R"([{"a": null, "b": []}])", "\n- a: null\n  b: []"},
      {R"({"n": -7, "u": 18446744073709551615, "f": 1.0, "big": 1e16, "t": true})",
       "\n  n: -7\n  u: 18446744073709551615\n  f: 1.0\n  big: 1e16\n  t: true"},
      {"null", " null"},
  };
  for (const Row& row : rows) {
    // The row text follows "result:" directly, so scalars start with a space and block collections
    // start with a line feed.
    const std::string expected =
        std::string("[result]\nname: tool\nargs: {}\nresult:") + row.yaml + "\n[/result]";
    EXPECT_EQ(block_of(json_of(row.result)), expected) << row.result;
  }
}

TEST(EngineResultBlocks, JoinsBlocksInOrderWithOneBlankLine) {
  EXPECT_EQ(render_results({}), "");
  const std::string text = render_results({
      CallRecord{CallKind::Workflow, "report", Json::object(), "done"},
      CallRecord{CallKind::Helper, "writer", json_of(R"({"topic": "x"})"), json_of(R"({"result": "ok"})")},
  });
  EXPECT_EQ(text,
            "[result]\nname: workflow:report\nargs: {}\nresult: done\n[/result]\n\n"
            "[result]\nname: helper:writer\nargs:\n  topic: x\nresult:\n  result: ok\n[/result]");
}

TEST(EngineResultBlocks, PlaceholderNamesTheFinishReason) {
  using Kind = session::FinishReason::Kind;
  // nullopt stands for a stream that ended without content. Other puts its text into the message
  // unchanged, quotes included.
  const std::pair<std::optional<session::FinishReason>, const char*> rows[] = {
      {std::nullopt, "(no response: stream completed without content)"},
      {session::FinishReason{Kind::Stop, ""}, "(no response: model returned an empty completion)"},
      {session::FinishReason{Kind::Length, ""},
       "(no response: generation ended due to max token limit)"},
      {session::FinishReason{Kind::ToolCalls, ""},
       "(no response: model indicated tool calls but no parsable tool intent was produced)"},
      {session::FinishReason{Kind::ContentFilter, ""},
       "(no response: blocked by model safety/content filter)"},
      {session::FinishReason::Other("weird \"one\""), "(no response: finish reason = weird \"one\")"},
  };
  for (const auto& [finish, text] : rows) EXPECT_EQ(no_response_placeholder(finish), text) << text;
}

TEST(EngineResultBlocks, EmptyCompletionNeedsNothingAtAll) {
  using Kind = session::FinishReason::Kind;
  const std::optional<session::FinishReason> stop = session::FinishReason{Kind::Stop, ""};
  const std::optional<session::FinishReason> length = session::FinishReason{Kind::Length, ""};
  struct Row {
    const char* name;
    bool empty;
    bool actual;
  };
  // The arguments are text, then flags for actions, terminal and response, then the finish reason
  // and an optional output. A completion is empty only when the text is blank after trimming, all
  // flags are false, any output is null, and the finish reason is nullopt or Stop; Length alone
  // makes it non-empty.
  const Row rows[] = {
      {"blank text", true, is_empty_completion(" \n\t", false, false, false, std::nullopt)},
      {"stop", true, is_empty_completion("", false, false, false, stop)},
      {"null output", true, is_empty_completion("", false, false, false, stop, Json())},
      {"text", false, is_empty_completion(" x ", false, false, false, stop)},
      {"actions", false, is_empty_completion("", true, false, false, stop)},
      {"terminal", false, is_empty_completion("", false, true, false, stop)},
      {"response", false, is_empty_completion("", false, false, true, stop)},
      {"output", false, is_empty_completion("", false, false, false, stop, json_of("{}"))},
      {"length", false, is_empty_completion("", false, false, false, length)},
  };
  // Each actual value was computed while the table was built, so the loop only compares it with
  // the expected value.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.empty) << row.name;
}

}  // namespace
}  // namespace tolvane::engine
