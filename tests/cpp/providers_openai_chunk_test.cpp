/*
 * Checks how OpenAI-style streaming chunks become driver events, and how a usage object becomes
 * token counts. Chunk tests pass JSON texts through openai_chunk_events with one ToolCallMap per
 * sequence. Tool-call fragments from earlier chunks therefore build up until a "tool_calls" finish
 * hands them out. Events are compared as the strings describe gives them. Each table row names its
 * case, and that name labels any failure. The usage test calls openai_usage directly and compares
 * its five counts joined by spaces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/depth.h"
#include "json/read.h"
#include "json/write.h"
#include "providers/openai_chunk.h"
#include "providers_test_support.h"

namespace tolvane::providers {
namespace {

using tolvane::testing::describe;

// The events of a sequence of chunks (JSON texts), read with one tool-call map.
std::vector<std::string> events_of(const std::vector<std::string>& chunks) {
  // One map serves the whole sequence, so a call begun in one chunk can be completed or replaced
  // by later chunks. Each call of events_of starts from an empty map.
  ToolCallMap calls;
  std::vector<std::string> out;
  for (const std::string& text : chunks) {
    std::vector<DriverEvent> events;
    // Each chunk's events are appended in the order the function emits them, so expected lists
    // also fix the order of events across chunks.
    openai_chunk_events(*json::parse(text), calls, events);
    for (const DriverEvent& event : events) out.push_back(describe(event));
  }
  return out;
}

// The tool_calls text is placed verbatim inside one choice's delta. The default finish is JSON
// null, which yields no finish event; delta("[]", "\"stop\"") gives
// {"choices":[{"delta":{"tool_calls":[]},"finish_reason":"stop"}]}.
std::string delta(const std::string& tool_calls, const std::string& finish = "null") {
  return R"({"choices":[{"delta":{"tool_calls":)" + tool_calls + R"(},"finish_reason":)" + finish +
         "}]}";
}

// The reason is inserted as raw JSON, so callers quote strings themselves, as in
// finish(R"("stop")").
std::string finish(const std::string& reason) {
  return R"({"choices":[{"delta":{},"finish_reason":)" + reason + "}]}";
}

// In every row the finish event comes before the tool events, and calls come out sorted by index.
// Argument pieces are joined in arrival order: "" then "{\"x\":" then "1}" gives {"x":1}. A finish
// other than "tool_calls" leaves the calls in the map, and the next "tool_calls" finish delivers
// them.
TEST(ProvidersOpenAIChunk, ToolCallsAreAssembledFromDeltas) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"out of index order, emitted in index order after the finish",
       {delta(R"([{"index":1,"id":"b","function":{"name":"tool_second","arguments":"{}"}}])"),
        delta(R"([{"index":0,"id":"a","function":{"name":"tool_first","arguments":""}}])"),
        delta(R"([{"index":0,"function":{"arguments":"{\"x\":"}}])"),
        delta(R"([{"index":0,"function":{"arguments":"1}"}}])"),
        finish(R"("tool_calls")")},
       {R"(finish:"tool_calls")", R"(tool:tool_first|a|{"x":1})", "tool:tool_second|b|{}"}},
      {"arguments that are not JSON are kept raw",
       {delta(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{oops"}}])"),
        finish(R"("tool_calls")")},
       {R"(finish:"tool_calls")", R"(tool:f|a|{"_raw_arguments":"{oops"})"}},
      {"no arguments give an empty object",
       {delta(R"([{"index":0,"id":"a","function":{"name":"f"}}])"), finish(R"("tool_calls")")},
       {R"(finish:"tool_calls")", "tool:f|a|{}"}},
      {"a call without an id is dropped, the others stay",
       {delta(R"([{"index":0,"function":{"name":"f","arguments":"{}"}},)"
              R"({"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}])"),
        finish(R"("tool_calls")")},
       {R"(finish:"tool_calls")", "tool:g|b|{}"}},
      {"the latest id and name win; missing index means 0",
       {delta(R"([{"id":"old","function":{"name":"f1","arguments":"[1"}}])"),
        delta(R"([{"index":0,"id":"new","function":{"name":"f2","arguments":",2]"}}])"),
        finish(R"("tool_calls")")},
       {R"(finish:"tool_calls")", "tool:f2|new|[1,2]"}},
      {"another finish reason keeps the calls for later",
       {delta(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}])"),
        finish(R"("stop")"), finish(R"("tool_calls")")},
       {R"(finish:"stop")", R"(finish:"tool_calls")", "tool:f|a|{}"}},
      {"deltas and the finish in one chunk",
       {delta(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}])",
              R"("tool_calls")")},
       {R"(finish:"tool_calls")", "tool:f|a|{}"}},
      {"the map is empty after a tool_calls finish",
       {delta(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}])"),
        finish(R"("tool_calls")"), finish(R"("tool_calls")")},
       {R"(finish:"tool_calls")", "tool:f|a|{}", R"(finish:"tool_calls")"}},
  };
  // Each row goes through its own events_of call, so calls left in the map by one row cannot leak
  // into the next.
  for (const Row& row : rows) EXPECT_EQ(events_of(row.chunks), row.expected) << row.name;
}

// Arguments are kept in the session document, which must read them back: nested deeper than it
// can keep, they stay raw text, as arguments that are no JSON do.
TEST(ProvidersOpenAIChunk, ArgumentsTooDeepForTheSessionStayRaw) {
  // The two depths straddle the limit: exactly kMaxModelValueNesting brackets still parse, and one
  // more keeps the text raw. For a depth of 3, the arguments are "[[[]]]".
  for (const std::size_t depth : {json::kMaxModelValueNesting, json::kMaxModelValueNesting + 1}) {
    const std::string arguments = std::string(depth, '[') + std::string(depth, ']');
    // json::compact(Json(arguments)) turns the bracket text into a quoted JSON string, which is
    // the form the chunk's arguments field takes.
    const std::vector<std::string> events = events_of(
        {delta(R"([{"index":0,"id":"a","function":{"name":"f","arguments":)" +
               json::compact(Json(arguments)) + "}}]"),
         finish(R"("tool_calls")")});
    const std::string parsed = "tool:f|a|" + arguments;
    const std::string raw = R"(tool:f|a|{"_raw_arguments":")" + arguments + R"("})";
    // The finish event comes first, so back() is the single tool event.
    EXPECT_EQ(events.back(), depth <= json::kMaxModelValueNesting ? parsed : raw) << depth;
  }
}

TEST(ProvidersOpenAIChunk, TextFinishAndUsageInChunkOrder) {
  struct Row {
    std::string chunk;
    std::vector<std::string> expected;
  };
  // Only the first choice is read. Content or refusal that is not a string gives nothing. Content
  // comes before refusal, and text before finish before usage. "stop", "length", "content_filter"
  // and "tool_calls" print as plain strings, while any other reason, even "", is wrapped as
  // {"other":...}. A null usage gives nothing, an empty usage object gives all zeros, and a chunk
  // that is not an object gives no events.
  const std::vector<Row> rows = {
      {R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})",
       {"text:hi", R"(finish:"stop")"}},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", {"text:a"}},
      {R"({"choices":[{"delta":{"content":5}}]})", {}},
      // A refusal is what the model answered.
      {R"({"choices":[{"delta":{"content":null,"refusal":"I can't help with that."},"finish_reason":null}]})",
       {"text:I can't help with that."}},
      {R"({"choices":[{"delta":{"content":"a","refusal":"b"},"finish_reason":"stop"}]})",
       {"text:a", "text:b", R"(finish:"stop")"}},
      {R"({"choices":[{"delta":{"role":"assistant","content":"","refusal":null}}]})", {"text:"}},
      {R"({"choices":[{"delta":{"refusal":7}}]})", {}},
      {R"({"choices":[{"finish_reason":"length"}]})", {R"(finish:"length")"}},
      {R"({"choices":[{"finish_reason":"content_filter"}]})", {R"(finish:"content_filter")"}},
      {R"({"choices":[{"finish_reason":"eos"}]})", {R"(finish:{"other":"eos"})"}},
      {R"({"choices":[{"finish_reason":""}]})", {R"(finish:{"other":""})"}},
      {R"({"choices":[{"finish_reason":null}]})", {}},
      // "usage": null is on every chunk of a stream that asks for usage, until the counts come.
      {R"({"choices":[],"usage":null})", {}},
      {R"({"choices":[{"delta":{"role":"assistant","content":""},"finish_reason":null}],)"
       R"("usage":null})",
       {"text:"}},
      {R"({"choices":[{"delta":{"content":"hi"},"finish_reason":null}],"usage":null})",
       {"text:hi"}},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})", {R"(finish:"stop")"}},
      {R"({"usage":null,"choices":[{"delta":{"content":"hi"}}]})", {"text:hi"}},
      {R"({"choices":[],"usage":{}})", {"usage:" R"({"prompt_tokens":0,"completion_tokens":0,)"
                                        R"("total_tokens":0,"reasoning_tokens":0,)"
                                        R"("cached_tokens":0})"}},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       {"text:x", R"(finish:"stop")",
        R"(usage:{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
        R"("reasoning_tokens":0,"cached_tokens":0})"}},
      {R"({"id":"x","object":"chat.completion"})", {}},
      {R"([1,2])", {}},
  };
  // A row that yields no events expects an empty list, so any stray event fails it.
  for (const Row& row : rows) EXPECT_EQ(events_of({row.chunk}), row.expected) << row.chunk;
}

TEST(ProvidersOpenAIChunk, UsageCounts) {
  struct Row {
    std::string usage;
    std::string expected;  // prompt, completion, total, reasoning, cached
  };
  // The rows set out the lookup rules. cached_tokens comes from prompt_tokens_details, and falls
  // back to input_tokens_details only when the prompt key is absent; a null there still blocks the
  // fallback. reasoning_tokens comes from completion_tokens_details, then from the prompt or input
  // details only when the completion key is absent. Negative, fractional and string counts read as
  // 0. 4294967297 reads as 1, its value modulo 2^32, while 4294967295 is kept.
  const std::vector<Row> rows = {
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
       R"("prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":2}})",
       "10 5 15 2 3"},
      {R"({"input_tokens_details":{"cached_tokens":4,"reasoning_tokens":6}})", "0 0 0 6 4"},
      {R"({"prompt_tokens_details":null,"input_tokens_details":{"cached_tokens":4}})", "0 0 0 0 0"},
      {R"({"prompt_tokens_details":{"cached_tokens":1},"input_tokens_details":{"cached_tokens":4}})",
       "0 0 0 0 1"},
      {R"({"completion_tokens_details":{"other":1},"prompt_tokens_details":{"reasoning_tokens":7}})",
       "0 0 0 7 0"},
      {R"({"completion_tokens_details":{"reasoning_tokens":null},)"
       R"("prompt_tokens_details":{"reasoning_tokens":7}})",
       "0 0 0 0 0"},
      {R"({"prompt_tokens":-1,"completion_tokens":2.0,"total_tokens":"3"})", "0 0 0 0 0"},
      {R"({"prompt_tokens":4294967297,"total_tokens":4294967295})", "1 0 4294967295 0 0"},
      {R"("not an object")", "0 0 0 0 0"},
  };
  for (const Row& row : rows) {
    const session::TokenUsage usage = openai_usage(*json::parse(row.usage));
    // The order matches the comment on Row::expected, so a row's string reads prompt, completion,
    // total, reasoning, cached.
    const std::string counts = std::to_string(usage.prompt_tokens) + " " +
                               std::to_string(usage.completion_tokens) + " " +
                               std::to_string(usage.total_tokens) + " " +
                               std::to_string(usage.reasoning_tokens) + " " +
                               std::to_string(usage.cached_tokens);
    EXPECT_EQ(counts, row.expected) << row.usage;
  }
}

}  // namespace
}  // namespace tolvane::providers
