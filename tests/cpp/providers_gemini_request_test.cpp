#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "providers/gemini_request.h"

namespace tolvane::providers {
namespace {

using session::ChatMessage;
using session::ChatRole;
using session::MessageContent;
using HeaderList = std::vector<http::Header>;

std::optional<Json> json_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  return *json::parse(text);
}

ChatMessage message(ChatRole role, std::string text) {
  return {role, MessageContent::Text{std::move(text)}};
}

TEST(ProvidersGeminiRequest, TransportByModelName) {
  const std::pair<const char*, bool> rows[] = {
      {"gemini-2.5-flash-image", true},
      {"Gemini-2.0-FLASH-IMAGE-Generation", true},
      {"gemini-3-pro-image-preview", true},
      {"image-preview", true},
      {"gemini-2.5-flash", false},
      {"imagen-3.0", false},
      {"gemini_image", false},
  };
  for (const auto& [model, unary] : rows) EXPECT_EQ(gemini_uses_unary(model), unary) << model;
}

TEST(ProvidersGeminiRequest, Urls) {
  struct Row {
    const char* name;
    std::string url;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"streamed", gemini_chat_url("https://h", "gemini-x", false, std::nullopt),
       "https://h/v1beta/models/gemini-x:streamGenerateContent?alt=sse"},
      {"unary keeps the model's case", gemini_chat_url("https://h/", "G-IMAGE", true, std::nullopt),
       "https://h/v1beta/models/G-IMAGE:generateContent"},
      {"url option verbatim", gemini_chat_url("https://h", "m", true, json_or_none(R"({"url":"x:/y?z"})")),
       "x:/y?z"},
      {"url option that is not text", gemini_chat_url("https://h", "m", false, json_or_none(R"({"url":1})")),
       "https://h/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"one embedding", gemini_embed_url("https://h", "text-embedding-004", false),
       "https://h/v1beta/models/text-embedding-004:embedContent"},
      {"a batch", gemini_embed_url("https://h//", "e", true),
       "https://h/v1beta/models/e:batchEmbedContents"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.url, row.expected) << row.name;
}

TEST(ProvidersGeminiRequest, ChatBody) {
  const std::vector<ChatMessage> with_systems = {message(ChatRole::System, "first"),
                                                 message(ChatRole::User, "hi"),
                                                 message(ChatRole::System, "second")};
  const std::vector<ChatMessage> without_system = {message(ChatRole::User, "hi")};
  const std::vector<ChatMessage> empty_system = {message(ChatRole::System, ""),
                                                 message(ChatRole::User, "hi")};
  struct Row {
    const char* name;
    const std::vector<ChatMessage>* messages;
    const char* options;
    const char* expected;
  };
  const Row rows[] = {
      {"no system message", &without_system, nullptr,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"only the first system message", &with_systems, nullptr,
       R"({"system_instruction":{"parts":[{"text":"first"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"an empty system prompt is no instruction", &empty_system, nullptr,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"options that are not an object", &without_system, "[1]",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"native tools, nothing else to configure", &without_system,
       R"({"model":"m","tolvane_native_tools":[]})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"tools":[]})"},
      {"native tools that are not an array", &without_system,
       R"({"tolvane_native_tools":{"a":1}})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"settings in order, withheld keys skipped, an output declaration of null adds none",
       &without_system,
       R"({"temperature":0.5,"tools":[1],"contents":0,"toolConfig":{},"systemInstruction":"s",
           "tolvane_native_output_schema":null,"Model":"kept","maxOutputTokens":9})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":)"
       R"({"temperature":0.5,"Model":"kept","maxOutputTokens":9}})"},
      {"the output declaration's settings last, a setting of one name keeps its place",
       &without_system,
       R"({"responseMimeType":"text/plain","topK":3,"tolvane_native_output_schema":)"
       R"({"responseMimeType":"application/json","responseJsonSchema":{"type":"object"}}})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":)"
       R"({"responseMimeType":"application/json","topK":3,"responseJsonSchema":{"type":"object"}}})"},
      {"an output declaration alone", &without_system,
       R"({"tolvane_native_output_schema":{"responseMimeType":"application/json","responseJsonSchema":{}}})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":)"
       R"({"responseMimeType":"application/json","responseJsonSchema":{}}})"},
      {"a url text addressed the request", &without_system, R"({"url":"http://x","topP":1})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"topP":1}})"},
      {"a url that is not text is a setting", &without_system, R"({"url":5})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"url":5}})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json::compact(gemini_chat_body(*row.messages, json_or_none(row.options))),
              row.expected)
        << row.name;
  }
  EXPECT_EQ(json::compact(gemini_chat_body({}, std::nullopt)), R"({"contents":[]})");
}

TEST(ProvidersGeminiRequest, EmbeddingBodies) {
  const std::vector<std::string> texts = {"a", "b"};
  struct Row {
    const char* name;
    Json body;
    const char* expected;
  };
  const Row rows[] = {
      {"one text", gemini_batch_embed_request("e", "hi", std::nullopt),
       R"({"model":"models/e","content":{"parts":[{"text":"hi"}]}})"},
      {"options after the request, a known key replaced in place",
       gemini_batch_embed_request("e", "hi",
                                  json_or_none(R"({"taskType":"RETRIEVAL_QUERY","model":"m2"})")),
       R"({"model":"m2","content":{"parts":[{"text":"hi"}]},"taskType":"RETRIEVAL_QUERY"})"},
      {"options that are not an object", gemini_batch_embed_request("e", "hi", json_or_none("3")),
       R"({"model":"models/e","content":{"parts":[{"text":"hi"}]}})"},
      {"options in every item of a batch",
       gemini_batch_embed_body("e", texts, json_or_none(R"({"outputDimensionality":8})")),
       R"({"requests":[{"model":"models/e","content":{"parts":[{"text":"a"}]},"outputDimensionality":8},)"
       R"({"model":"models/e","content":{"parts":[{"text":"b"}]},"outputDimensionality":8}]})"},
      {"an empty batch", gemini_batch_embed_body("e", {}, std::nullopt), R"({"requests":[]})"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::compact(row.body), row.expected) << row.name;
}

// The same bodies are checked against google-genai's own request types by the Python tests.
TEST(ProvidersGeminiRequest, EmbeddingBodiesOfTheSdkCheckedGolden) {
  std::ifstream file(TOLVANE_TEST_DATA_DIR "/providers/gemini/embed_requests.json");
  std::stringstream golden;
  golden << file.rdbuf();
  const auto options =
      json_or_none(R"({"taskType":"RETRIEVAL_DOCUMENT","title":"Notes","outputDimensionality":8})");
  const std::vector<std::string> texts = {"one", "two"};
  Json bodies = Json::object();
  bodies["single"] = gemini_batch_embed_request("text-embedding-004", "hello", options);
  bodies["batch"] = gemini_batch_embed_body("text-embedding-004", texts, options);
  EXPECT_EQ(json::compact(bodies) + "\n", golden.str());
}

TEST(ProvidersGeminiRequest, Headers) {
  struct Row {
    const char* name;
    const char* headers;
    const char* key;
    HeaderList expected;
  };
  const Row rows[] = {
      {"only the key", nullptr, "k1", {{"x-goog-api-key", "k1"}}},
      {"an empty key is still sent", nullptr, "", {{"x-goog-api-key", ""}}},
      {"headers that are not an object", "[1]", "k1", {{"x-goog-api-key", "k1"}}},
      {"caller's headers first, a number as empty", R"({"X-B":"2","X-Num":5})", "k1",
       {{"X-B", "2"}, {"X-Num", ""}, {"x-goog-api-key", "k1"}}},
      {"the caller's own key header", R"({"x-goog-api-key":"mine"})", "k1",
       {{"x-goog-api-key", "mine"}}},
      {"the caller's key header in other case", R"({"X-Goog-Api-Key":"mine"})", "k1",
       {{"X-Goog-Api-Key", "mine"}}},
      {"the caller's key header in upper case", R"({"X-A":"1","X-GOOG-API-KEY":""})", "k1",
       {{"X-A", "1"}, {"X-GOOG-API-KEY", ""}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(gemini_headers(json_or_none(row.headers), row.key), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::providers
