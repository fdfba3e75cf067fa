#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.h"
#include "providers/gemini_events.h"
#include "providers/gemini_stream.h"
#include "providers_test_support.h"

namespace tolvane::providers {
namespace {

using tolvane::testing::describe;
using Strings = std::vector<std::string>;

constexpr const char* kUsageOf5 =
    R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":5,"reasoning_tokens":3,"cached_tokens":4})";
constexpr const char* kNoUsage =
    R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0})";

Strings events_of(const std::string& response) {
  Strings out;
  for (const DriverEvent& event : gemini_events(*json::parse(response))) {
    out.push_back(describe(event));
  }
  return out;
}

TEST(ProvidersGeminiEvents, TextsCallsAndSteps) {
  struct Row {
    const char* name;
    std::string response;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"texts before calls, calls in order",
       R"({"candidates":[{"content":{"parts":[
            {"functionCall":{"name":"tool_a","args":{"x":1},"id":"c1"}},
            {"text":"checking"},
            {"functionCall":{"name":"tool_b"}},
            {"text":""}]}}]})",
       {"text:checking", "text:", R"(tool:tool_a|c1|{"x":1})", "tool:tool_b|(none)|{}"}},
      {"call with null args, no name, a numeric id",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":null,"id":5}}]}}]})",
       {"tool:|(none)|null"}},
      {"only the first candidate",
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}]})",
       {"text:a"}},
      {"steps without candidates",
       R"({"steps":[{"type":"message","text":"m"},{"type":"thought","text":"t"},
                    {"type":"output_text","text":"o"},{"type":"text","text":7},{"type":"text","text":"x"}]})",
       {"text:m", "text:o", "text:x"}},
      {"steps after the candidate's parts",
       R"({"candidates":[{"content":{"parts":[{"text":"p"}]}}],"steps":[{"type":"text","text":"s"}]})",
       {"text:p", "text:s"}},
      {"nothing recognised", R"({"candidates":[],"modelVersion":"x"})", {}},
      {"thoughts are not answer text",
       R"({"candidates":[{"content":{"parts":[
            {"text":"Thinking. ","thought":true},{"text":"Answer."},{"text":"!","thought":false},
            {"text":"more thought","thought":true,"thoughtSignature":"VA=="}]}}]})",
       {"text:Answer.", "text:!"}},
      {"signatures of parallel calls stay on the part they came on",
       R"({"candidates":[{"content":{"parts":[
            {"functionCall":{"name":"tool_a","args":{},"id":"c1"},"thoughtSignature":"U0lHLUE="},
            {"functionCall":{"name":"tool_b","args":{"q":1}}},
            {"functionCall":{"name":"tool_c"},"thoughtSignature":7},
            {"text":"t","thoughtSignature":"VEVYVA=="}]}}]})",
       {"text:t", "tool:tool_a|c1|{}|sig:U0lHLUE=", R"(tool:tool_b|(none)|{"q":1})",
        "tool:tool_c|(none)|{}"}},
  };
  for (const Row& row : rows) EXPECT_EQ(events_of(row.response), row.expected) << row.name;
}

TEST(ProvidersGeminiEvents, ClosingEvent) {
  const std::string usage =
      R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":5,
                          "thoughtsTokenCount":3,"cachedTokenCount":4})";
  struct Row {
    const char* name;
    std::string response;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"stop with usage is one Done", R"({"candidates":[{"finishReason":"STOP"}],)" + usage + "}",
       {std::string(R"(done:"stop"|)") + kUsageOf5}},
      {"usage without a finish reason", "{" + usage + "}", {std::string("done:null|") + kUsageOf5}},
      {"usage block null", R"({"usageMetadata":null})", {std::string("done:null|") + kNoUsage}},
      {"cached tokens under the service's name, which wins over the short one",
       R"({"usageMetadata":{"cachedContentTokenCount":4,"cachedTokenCount":9}})",
       {R"(done:null|{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":4})"}},
      {"the service's name present but not a count",
       R"({"usageMetadata":{"cachedContentTokenCount":null,"cachedTokenCount":9}})",
       {std::string("done:null|") + kNoUsage}},
      {"counts that are not non-negative integers",
       R"({"usageMetadata":{"promptTokenCount":12.0,"candidatesTokenCount":-3,"totalTokenCount":"5",
                            "thoughtsTokenCount":4294967297}})",
       {R"(done:null|{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":1,"cached_tokens":0})"}},
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", {R"(finish:"length")"}},
      {"safety", R"({"candidates":[{"finishReason":"SAFETY"}]})", {R"(finish:"content_filter")"}},
      {"blocklist", R"({"candidates":[{"finishReason":"BLOCKLIST"}]})",
       {R"(finish:"content_filter")"}},
      {"other", R"({"candidates":[{"finishReason":"OTHER"}]})", {R"(finish:{"other":"OTHER"})"}},
      {"lower-case stop is other", R"({"candidates":[{"finishReason":"stop"}]})",
       {R"(finish:{"other":"stop"})"}},
      {"empty reason", R"({"candidates":[{"finishReason":""}]})", {R"(finish:{"other":""})"}},
      {"reason that is not text", R"({"candidates":[{"finishReason":1}]})", {}},
      {"finish after the texts",
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})",
       {"text:a", R"(finish:"stop")"}},
      {"error with a text message", R"({"error":{"message":"quota","code":429}})",
       {"text:(error: quota)"}},
      {"error with a numeric message", R"({"error":{"message":3}})",
       {"text:(error: Gemini response error)"}},
      {"error without message", R"({"error":{"code":500}})", {}},
      {"a finish reason hides the error",
       R"({"candidates":[{"finishReason":"STOP"}],"error":{"message":"x"}})",
       {R"(finish:"stop")"}},
  };
  for (const Row& row : rows) EXPECT_EQ(events_of(row.response), row.expected) << row.name;
}

// Each piece of a body, fed in order; one line of results per piece.
TEST(ProvidersGeminiStreamReader, PiecesOfABody) {
  const std::string text_a = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})";
  const std::string text_b = R"({"candidates":[{"content":{"parts":[{"text":"b"}]}}]})";
  struct Row {
    const char* name;
    Strings pieces;
    Strings expected;  // per piece: its events joined by " ", or "error:..."
  };
  const std::vector<Row> rows = {
      {"a line split in the middle of its prefix",
       {"da", "ta: " + text_a + "\n", "\n"}, {"", "text:a", ""}},
      {"CR LF and several line ends",
       {"data: " + text_a + "\r\n\r\ndata: " + text_b + "\r\r\n"}, {"text:a text:b"}},
      {"a last line without a line feed is never read", {"data: " + text_a}, {""}},
      {"lines that are not data",
       {"event: message\n: comment\ndata:" + text_a + "\n data: " + text_a +
        "\ndata: [DONE]\ndata: {broken\n\n"},
       {""}},
      {"an error chunk drops the piece's events, later pieces go on",
       {"data: " + text_a + "\ndata: {\"error\":{\"message\":\"overloaded\",\"code\":503}}\n",
        "data: " + text_b + "\n"},
       {R"(error:Gemini streaming error: "overloaded")", "text:b"}},
      {"an error message that is not text",
       {"data: {\"error\":{\"message\":{\"k\":1}}}\n"},
       {R"(error:Gemini streaming error: {"k":1})"}},
      {"an error object without message is no error",
       {"data: {\"error\":{\"code\":1},\"usageMetadata\":{}}\n"},
       {std::string("done:null|") + kNoUsage}},
      {"bytes that are not UTF-8; the lines after it wait for the next piece",
       {"data: " + text_a + "\ndata: \"\xff\"\ndata: " + text_b + "\n", ""},
       {"error:Gemini stream contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
        "index 7",
        "text:b"}},
  };
  for (const Row& row : rows) {
    GeminiStreamReader reader;
    Strings seen;
    for (const std::string& piece : row.pieces) {
      auto events = reader.parse_sse_chunk(piece);
      if (!events) {
        seen.push_back("error:" + events.error());
        continue;
      }
      std::string line;
      for (const DriverEvent& event : *events) line += (line.empty() ? "" : " ") + describe(event);
      seen.push_back(line);
    }
    EXPECT_EQ(seen, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::providers
