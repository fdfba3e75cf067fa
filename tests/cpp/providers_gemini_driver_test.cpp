#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/read.h"
#include "providers/gemini_driver.h"
#include "providers_shared_server.h"
#include "providers_test_support.h"
#include "runtime_test_support.h"

namespace tolvane::providers {
namespace {

using session::ChatMessage;
using session::ChatRole;
using session::MessageContent;
using tolvane::testing::describe;
using tolvane::testing::FakeModelServer;
using tolvane::testing::headers_named;
using tolvane::testing::run_for;
using tolvane::testing::steps_response;
using tolvane::testing::summary;
using tolvane::testing::write_step;
using Strings = std::vector<std::string>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

std::string read_data_file(const std::string& name) {
  std::ifstream file(std::string(TOLVANE_TEST_DATA_DIR) + "/providers/gemini/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string without_final_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<Json> json_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  return *json::parse(text);
}

std::vector<ChatMessage> conversation() {
  ChatMessage call{ChatRole::Assistant, MessageContent::Text{""}};
  call.tool_calls = std::vector<Json>{*json::parse(
      R"({"id":"c1","type":"function","function":{"name":"tool_weather","arguments":"{\"city\":\"Oslo\"}"}})")};
  call.tool_call_origins = {{"c2lnbmF0dXJl"}};
  ChatMessage result{ChatRole::Tool, MessageContent::Text{R"({"temp":21})"}};
  result.name = "tool_weather";
  result.tool_call_id = "c1";
  return {{ChatRole::System, MessageContent::Text{"be brief"}},
          {ChatRole::User, MessageContent::Text{"weather?"}}, std::move(call), std::move(result)};
}

asio::awaitable<Strings> drain(DriverEventStream& stream) {
  Strings out;
  while (auto item = co_await stream.next()) out.push_back(describe(*item));
  co_return out;
}

// The outcome of one chat call: its error text, or the texts of all its items.
asio::awaitable<Strings> chat(const GeminiDriver& driver, std::string model,
                              std::optional<Json> options = {}, std::optional<Json> headers = {},
                              std::optional<std::string> api_key = {}) {
  auto stream = co_await driver.stream_generate(std::move(model), conversation(),
                                                std::move(options), std::move(headers),
                                                std::move(api_key));
  if (!stream) co_return Strings{"failed:" + stream.error()};
  co_return co_await drain(*stream);
}

std::string vectors_text(const std::vector<Embedding>& vectors) {
  std::ostringstream text;
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    text << (v ? "|" : "");
    for (std::size_t i = 0; i < vectors[v].size(); ++i) text << (i ? " " : "") << vectors[v][i];
  }
  return text.str();
}

class ProvidersGeminiDriver : public testing::SharedServerTest {
 protected:
  static GeminiDriver driver(std::string key = "g-key") {
    return GeminiDriver(std::move(key), server().url());
  }
  static void script(const std::string& responses) {
    run_for(server().script(*json::parse(responses)));
  }
  static Json requests() { return run_for(server().received())["requests"]; }
};

TEST_F(ProvidersGeminiDriver, StreamedTextAndFunctionCalls) {
  script(R"([{"gemini": {
      "text": ["Hel", "lo"],
      "function_calls": [{"name": "tool_weather", "args": {"city": "Oslo"}, "id": "c1"},
                         {"name": "tool_time"}],
      "finish_reason": "STOP",
      "usage": {"promptTokenCount": 12, "candidatesTokenCount": 7, "totalTokenCount": 21,
                "thoughtsTokenCount": 2, "cachedTokenCount": 3}}}])");
  const auto options = json_or_none(
      R"({"temperature": 0.25, "tolvane_native_tools": [{"functionDeclarations": [{"name": "tool_weather"}]}],
          "tolvane_native_output_schema": {"responseMimeType": "application/json",
                                           "responseJsonSchema": {"type": "object"}}})");
  // Every chunk carries the counts so far, as the service sends them: the prompt's until the
  // last chunk.
  const std::string so_far =
      R"(done:null|{"prompt_tokens":12,"completion_tokens":0,"total_tokens":12,)"
      R"("reasoning_tokens":0,"cached_tokens":0})";
  EXPECT_EQ(run_for(chat(driver(), "gemini-test", options,
                         json_or_none(R"({"X-Trace": "t1", "X-Num": 5})"))),
            (Strings{"text:Hel", so_far, "text:lo", so_far,
                     R"(tool:tool_weather|c1|{"city":"Oslo"})", "tool:tool_time|(none)|{}", so_far,
                     R"(done:"stop"|{"prompt_tokens":12,"completion_tokens":7,"total_tokens":21,)"
                     R"("reasoning_tokens":2,"cached_tokens":3})"}));
  const Json recorded = requests().at(0);
  EXPECT_EQ(recorded["path"], "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
  EXPECT_EQ(headers_named(recorded, {"Content-Type", "X-Trace", "X-Num", "x-goog-api-key"}),
            (HeaderPairs{{"Content-Type", "application/json"},
                         {"X-Trace", "t1"},
                         {"X-Num", ""},
                         {"x-goog-api-key", "g-key"}}));
  EXPECT_EQ(recorded["body"].get<std::string>(),
            without_final_newline(read_data_file("chat_request.json")));
}

// The first event is in the reader's hands while the server still holds the rest back.
TEST_F(ProvidersGeminiDriver, EventsArriveWhileTheBodyIsStillStreaming) {
  script(R"([{"gemini": {"text": ["Hel"]},
              "then": [{"hold": true},
                       {"write": "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo\"}]},\"finishReason\":\"STOP\"}]}\r\n\r\n"}]}])");
  auto work = [&]() -> asio::awaitable<Strings> {
    const GeminiDriver gemini = driver();
    auto stream = co_await gemini.stream_generate("gemini-test", conversation(), {}, {}, {});
    if (!stream) co_return Strings{stream.error()};
    auto first = co_await stream->next();
    Strings seen{first ? describe(*first) : "end"};
    co_await server().release(0);
    for (const std::string& rest : co_await drain(*stream)) seen.push_back(rest);
    co_return seen;
  };
  EXPECT_EQ(run_for(work()), (Strings{"text:Hel", "text:lo", R"(finish:"stop")"}));
}

// Image models answer in one piece, which is printed before its events are handed out; the
// caller's headers are not sent that way.
TEST_F(ProvidersGeminiDriver, UnaryAnswerOfAnImageModel) {
  script(R"([{"body": )" + read_data_file("unary_response.json") + "}]");
  ::testing::internal::CaptureStdout();
  const Strings events = run_for(chat(driver(), "Gemini-2.5-Flash-IMAGE", std::nullopt,
                                      json_or_none(R"({"X-Trace": "t1"})")));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(events,
            (Strings{"text:Here", R"(done:"stop"|{"prompt_tokens":0,"completion_tokens":0,)"
                                  R"("total_tokens":7,"reasoning_tokens":0,"cached_tokens":0})"}));
  EXPECT_EQ(printed, read_data_file("unary_stdout.txt"));
  const Json recorded = requests().at(0);
  EXPECT_EQ(recorded["path"], "/v1beta/models/Gemini-2.5-Flash-IMAGE:generateContent");
  EXPECT_EQ(headers_named(recorded, {"X-Trace", "x-goog-api-key"}),
            (HeaderPairs{{"x-goog-api-key", "g-key"}}));
}

TEST_F(ProvidersGeminiDriver, FailuresBeforeAndDuringTheStream) {
  struct Row {
    const char* name;
    const char* model;
    const char* responses;
    Strings expected;
  };
  const Row rows[] = {
      {"not found", "gemini-test", R"([{"status": 404, "body": "{\"error\":{\"code\":404}}"}])",
       {R"(failed:Gemini API error (404 Not Found): {"error":{"code":404}})"}},
      {"unary error status", "x-image", R"([{"status": 429, "body": "slow down"}])",
       {"failed:Gemini API error (429 Too Many Requests): slow down"}},
      {"status without a phrase", "gemini-test", R"([{"status": 599, "body": ""}])",
       {"failed:Gemini API error (599 <unknown status code>): "}},
      {"unary answer that is not JSON", "x-image", R"([{"body": "<html>"}])",
       {"failed:Failed to parse Gemini response: expected value at line 1 column 1"}},
      {"cut mid-body", "gemini-test",
       R"([{"gemini": {"text": ["partial"]}, "then": [{"cut": true}]}])",
       {"text:partial", "error:Stream error: Transferred a partial file"}},
      {"error chunk in the stream", "gemini-test",
       R"([{"steps": [{"write": "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"},
                      {"write": "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"}]}])",
       {R"(error:Gemini streaming error: "overloaded")", R"(finish:"stop")"}},
      // The same events in one write reach the reader as one chunk, as do writes that came
      // while it was busy.
      {"error chunk and the events around it in one chunk", "gemini-test",
       R"([{"steps": [{"write": )"
       R"("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\n)"
       R"(data: {\"error\":{\"message\":\"overloaded\"}}\n\n)"
       R"(data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"}]}])",
       {"text:a", R"(error:Gemini streaming error: "overloaded")", R"(finish:"stop")"}},
  };
  for (const Row& row : rows) {
    script(row.responses);
    ::testing::internal::CaptureStdout();
    const Strings outcome = run_for(chat(driver(), row.model));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << row.name;
    EXPECT_EQ(outcome, row.expected) << row.name;
  }
}

// Gemini's answer is complete once a candidate carried its finish reason and the usage came: a
// connection reset after that loses nothing, one before it breaks the answer off.
TEST_F(ProvidersGeminiDriver, ResetAfterTheLastChunkKeepsTheAnswer) {
  struct Row {
    const char* name;
    const char* responses;
    Strings expected;
  };
  // The counts of every chunk before the last (the prompt's, as the service sends them).
  const std::string so_far =
      R"(done:null|{"prompt_tokens":2,"completion_tokens":0,"total_tokens":2,"reasoning_tokens":0,"cached_tokens":0})";
  const Row rows[] = {
      {"finish and usage, then a reset",
       R"([{"gemini": {"text": ["Hel", "lo"], "finish_reason": "STOP",
                       "usage": {"promptTokenCount": 2, "totalTokenCount": 2}},
            "then": [{"reset": true}]}])",
       {"text:Hel", so_far, "text:lo", so_far,
        R"(done:"stop"|{"prompt_tokens":2,"completion_tokens":0,"total_tokens":2,"reasoning_tokens":0,"cached_tokens":0})"}},
      {"finish without usage, then a reset",
       R"([{"gemini": {"text": ["Hel"], "finish_reason": "STOP"}, "then": [{"reset": true}]}])",
       {"text:Hel", R"(finish:"stop")", "error:Stream error: Failure when receiving data from the peer"}},
      {"usage without a finish, then a reset",
       R"([{"gemini": {"text": ["Hel"], "usage": {"promptTokenCount": 2}}, "then": [{"reset": true}]}])",
       {"text:Hel", so_far,
        R"(done:null|{"prompt_tokens":2,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0})",
        "error:Stream error: Failure when receiving data from the peer"}},
  };
  for (const Row& row : rows) {
    script(row.responses);
    EXPECT_EQ(run_for(chat(driver(), "gemini-test")), row.expected) << row.name;
  }
}

// A compressed stream reads as if it had not been compressed.
TEST_F(ProvidersGeminiDriver, CompressedStreamIsDecoded) {
  script(R"([{"encoding": "gzip", "gemini": {"text": ["Hel", "lo"], "finish_reason": "STOP"}}])");
  EXPECT_EQ(run_for(chat(driver(), "gemini-test")),
            (Strings{"text:Hel", "text:lo", R"(finish:"stop")"}));
}

// One event holding megabytes of text arrives in many pieces and is delivered intact, and the
// events after it as well.
TEST_F(ProvidersGeminiDriver, LargeEventArrivesIntact) {
  const auto [piece_json, piece_text] = tolvane::testing::escaped_piece();
  constexpr int kPieces = 48;  // 3 MiB
  std::string text;
  for (int i = 0; i < kPieces; ++i) text += piece_text;
  const Json steps = Json::array(
      {write_step(R"(data: {"candidates":[{"content":{"parts":[{"text":")"),
       write_step(piece_json, kPieces),
       write_step("\"}],\"role\":\"model\"}}]}\r\n\r\n"
                  R"(data: {"candidates":[{"content":{"parts":[{"text":"after"}]},)"
                  R"("finishReason":"STOP"}]})"
                  "\r\n\r\n")});
  run_for(server().script(Json::array({steps_response(steps)})));
  const Strings outcome = run_for(chat(driver(), "gemini-test"));
  const Strings expected = {"text:" + text, "text:after", R"(finish:"stop")"};
  ASSERT_EQ(outcome.size(), expected.size());
  for (std::size_t i = 0; i < outcome.size(); ++i) {
    EXPECT_TRUE(outcome[i] == expected[i])
        << "event " << i << ": got " << summary(outcome[i]) << ", expected "
        << summary(expected[i]);
  }
}

// A redirect is an error status like any other: the key header never reaches the host the
// Location names.
TEST_F(ProvidersGeminiDriver, RedirectIsAnErrorStatus) {
  const std::pair<const char*, const char*> rows[] = {
      {"302", "failed:Gemini API error (302 Found): moved"},
      {"307", "failed:Gemini API error (307 Temporary Redirect): moved"},
  };
  for (const auto& [status, expected] : rows) {
    script(std::string(R"([{"status": )") + status +
           R"(, "headers": [["Location", "/elsewhere"]], "body": "moved"},
               {"gemini": {"text": ["followed"]}}])");
    EXPECT_EQ(run_for(chat(driver(), "gemini-test")), Strings{expected}) << status;
    EXPECT_EQ(requests().size(), 1u) << status;
  }
}

TEST_F(ProvidersGeminiDriver, RequestsThatCannotBeSent) {
  int closed_port = 0;
  {
    FakeModelServer gone;
    closed_port = gone.port();
  }
  script("[]");
  const GeminiDriver unreachable("g-key", "http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(run_for(chat(unreachable, "gemini-test")),
            Strings{"failed:Failed to send request to Gemini: Couldn't connect to server"});
  EXPECT_EQ(run_for(chat(driver(), "gemini-test", {}, json_or_none(R"({"X-Trace": "a\r\nb"})"))),
            Strings{"failed:Failed to send request to Gemini: header 1 (X-Trace) has a value "
                    "containing CR, LF or NUL"});
  auto embed = [&]() -> asio::awaitable<std::string> {
    auto vector = co_await unreachable.embed("emb", "text", {}, {}, {});
    co_return vector ? "no error" : vector.error();
  };
  EXPECT_EQ(run_for(embed()), "Failed to send embedding request: Couldn't connect to server");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ProvidersGeminiDriver, EmbeddingsOfOneText) {
  struct Row {
    const char* name;
    const char* responses;
    std::string expected;  // the vector, or the error
  };
  const Row rows[] = {
      {"vector", R"([{"embeddings": [[0.5, 1, -2.25]]}])", "0.5 1 -2.25"},
      {"non-numbers count as zero", R"([{"body": {"embedding": {"values": [1, "x", null, 0.25]}}}])",
       "1 0 0 0.25"},
      {"empty vector", R"([{"body": {"embedding": {"values": []}}}])", ""},
      {"values not an array", R"([{"body": {"embedding": {"values": {}}, "id": 1}}])",
       R"(Missing 'embedding.values' field in response: {"embedding":{"values":{}},"id":1})"},
      {"a batch answer", R"([{"body": {"embeddings": [{"values": [1]}]}}])",
       R"(Missing 'embedding.values' field in response: {"embeddings":[{"values":[1]}]})"},
      {"not found", R"([{"status": 404, "body": "no such model"}])",
       "Gemini Embedding API error (404 Not Found): no such model"},
      {"not JSON", R"([{"body": "<html>"}])",
       "Failed to parse embedding response: expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    script(row.responses);
    auto work = [&]() -> asio::awaitable<std::string> {
      const GeminiDriver gemini = driver();
      auto vector = co_await gemini.embed("emb", "hello", {}, {}, {});
      if (!vector) co_return vector.error();
      std::vector<Embedding> one{std::move(*vector)};
      co_return vectors_text(one);
    };
    EXPECT_EQ(run_for(work()), row.expected) << row.name;
  }
}

TEST_F(ProvidersGeminiDriver, EmbeddingsOfABatch) {
  struct Row {
    const char* name;
    const char* responses;
    std::string expected;  // vectors separated by "|", or the error
  };
  const Row rows[] = {
      {"more vectors than texts", R"([{"embeddings": [[1, 2], [3], [4]]}])", "1 2|3|4"},
      {"empty list", R"([{"body": {"embeddings": []}}])", ""},
      {"no embeddings", R"([{"body": {"embedding": {"values": [1]}}}])",
       R"(Missing 'embeddings' field in response: {"embedding":{"values":[1]}})"},
      {"an element without values",
       R"([{"body": {"embeddings": [{"values": [1]}, {"value": [2]}]}}])",
       "Missing 'values' in embedding"},
      {"server error", R"([{"status": 500, "body": "oops"}])",
       "Gemini Embedding API error (500 Internal Server Error): oops"},
  };
  for (const Row& row : rows) {
    script(row.responses);
    auto work = [&]() -> asio::awaitable<std::string> {
      const GeminiDriver gemini = driver();
      std::vector<std::string> inputs = {"a", "b"};
      auto vectors = co_await gemini.embed_batch("emb", std::move(inputs), {}, {}, {});
      if (!vectors) co_return vectors.error();
      co_return vectors_text(*vectors);
    };
    EXPECT_EQ(run_for(work()), row.expected) << row.name;
  }
}

// A caller's key header, whatever the case of its name, is the one key header that goes out.
TEST_F(ProvidersGeminiDriver, CallersKeyHeaderInAnyCaseIsNotDuplicated) {
  script(R"([{"gemini": {"text": ["a"]}}])");
  ::testing::internal::CaptureStdout();
  const Strings outcome = run_for(chat(driver("drv-SECRET"), "gemini-x", {},
                                       json_or_none(R"({"X-Goog-Api-Key": "mine"})")));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome, Strings{"text:a"});
  EXPECT_EQ(headers_named(requests().at(0), {"x-goog-api-key"}),
            (HeaderPairs{{"X-Goog-Api-Key", "mine"}}));
}

// Every kind of request carries its key in the "x-goog-api-key" header, none in its URL.
TEST_F(ProvidersGeminiDriver, TheKeyTravelsInAHeaderNeverInTheUrl) {
  script(R"([{"gemini": {"text": ["a"]}}, {"gemini": {"text": ["b"]}}, {"embeddings": [[1]]},
             {"embeddings": [[1], [2]]}, {"gemini": {"text": ["c"]}}])");
  const std::string custom_url = server().url() + "/custom/stream?alt=sse";
  auto work = [&]() -> asio::awaitable<Strings> {
    const GeminiDriver gemini = driver("drv-SECRET");
    Strings outcomes;
    for (const std::string& text : co_await chat(gemini, "gemini-x")) outcomes.push_back(text);
    for (const std::string& text :
         co_await chat(gemini, "gemini-x-image", {}, {}, std::string("call-SECRET"))) {
      outcomes.push_back(text);
    }
    auto options = json::parse(R"({"taskType": "RETRIEVAL_DOCUMENT"})");
    auto one = co_await gemini.embed("emb", "hello", *options, {}, std::string());
    outcomes.push_back(one ? "embedded" : one.error());
    std::vector<std::string> inputs = {"a", "b"};
    auto batch = co_await gemini.embed_batch("emb", std::move(inputs), {},
                                             json_or_none(R"({"X-Trace": "t2"})"), {});
    outcomes.push_back(batch ? "embedded batch" : batch.error());
    Json url_option = Json::object();
    url_option["url"] = custom_url;
    for (const std::string& text : co_await chat(gemini, "gemini-x", std::move(url_option))) {
      outcomes.push_back(text);
    }
    co_return outcomes;
  };
  ::testing::internal::CaptureStdout();
  const Strings outcomes = run_for(work());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcomes, (Strings{"text:a", "text:b", "embedded", "embedded batch", "text:c"}));

  struct Row {
    const char* path;
    HeaderPairs headers;
    const char* body;  // checked when given
  };
  const Row rows[] = {
      {"/v1beta/models/gemini-x:streamGenerateContent?alt=sse", {{"x-goog-api-key", "drv-SECRET"}},
       nullptr},
      {"/v1beta/models/gemini-x-image:generateContent", {{"x-goog-api-key", "call-SECRET"}},
       nullptr},
      {"/v1beta/models/emb:embedContent", {{"x-goog-api-key", ""}},
       R"({"model":"models/emb","content":{"parts":[{"text":"hello"}]},"taskType":"RETRIEVAL_DOCUMENT"})"},
      {"/v1beta/models/emb:batchEmbedContents",
       {{"X-Trace", "t2"}, {"x-goog-api-key", "drv-SECRET"}},
       R"({"requests":[{"model":"models/emb","content":{"parts":[{"text":"a"}]}},)"
       R"({"model":"models/emb","content":{"parts":[{"text":"b"}]}}]})"},
      {"/custom/stream?alt=sse", {{"x-goog-api-key", "drv-SECRET"}}, nullptr},
  };
  const Json recorded = requests();
  ASSERT_EQ(recorded.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string path = recorded[i]["path"];
    EXPECT_EQ(path, rows[i].path) << i;
    EXPECT_EQ(path.find("key="), std::string::npos) << path;
    EXPECT_EQ(path.find("SECRET"), std::string::npos) << path;
    EXPECT_EQ(headers_named(recorded[i], {"x-goog-api-key", "X-Trace"}), rows[i].headers) << path;
    if (rows[i].body) EXPECT_EQ(recorded[i]["body"], rows[i].body) << path;
  }
}

}  // namespace
}  // namespace tolvane::providers
