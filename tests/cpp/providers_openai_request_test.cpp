/*
 * Tests the request pieces for an OpenAI-style endpoint: chat and embeddings URLs built from a
 * base URL, request bodies with a fixed leading key order and options merged in, and a header list
 * that ends with a bearer Authorization. Options arrive as an optional JSON value. json_or_none
 * lets each row choose between no options, JSON null, non-object values and objects. Bodies are
 * compared as compact text, so every row checks key order as well as values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "providers/openai_request.h"

namespace tolvane::providers {
namespace {

// A null pointer gives no value; any other text is parsed and unwrapped, so each row's text must
// be valid JSON.
std::optional<Json> json_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  return *json::parse(text);
}

TEST(ProvidersOpenAIRequest, ChatUrl) {
  struct Row {
    const char* base;
    const char* options;  // nullptr: no options
    const char* expected;
  };
  // Trailing slashes of the base are stripped before /chat/completions is appended, and a base
  // already ending in that path is not extended. Only a string url option replaces the whole URL,
  // and it is used as given, trailing slash included. A non-string url, or options that are not an
  // object, leave the built URL.
  const Row rows[] = {
      {"https://api.example.com/v1", nullptr, "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", nullptr, "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1//", nullptr, "https://api.example.com/v1/chat/completions"},
      {"https://x/v1/chat/completions", nullptr, "https://x/v1/chat/completions"},
      {"https://x/v1/chat/completions//", nullptr, "https://x/v1/chat/completions"},
      {"", nullptr, "/chat/completions"},
      {"https://x/v1", R"({"url": "http://other/custom/"})", "http://other/custom/"},
      {"https://x/v1", R"({"url": 5})", "https://x/v1/chat/completions"},
      {"https://x/v1", R"(["url"])", "https://x/v1/chat/completions"},
  };
  // The base is printed with a failure, since several rows share the same base.
  for (const Row& row : rows) {
    EXPECT_EQ(openai_chat_url(row.base, json_or_none(row.options)), row.expected) << row.base;
  }
}

// Any run of trailing slashes is trimmed, an existing /embeddings suffix is not doubled, and an
// empty base gives the bare path.
TEST(ProvidersOpenAIRequest, EmbeddingsUrl) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://x/v1", "https://x/v1/embeddings"},
      {"https://x/v1///", "https://x/v1/embeddings"},
      {"https://x/v1/embeddings", "https://x/v1/embeddings"},
      {"https://x/v1/embeddings/", "https://x/v1/embeddings"},
      {"", "/embeddings"},
  };
  for (const auto& [base, expected] : rows) EXPECT_EQ(openai_embeddings_url(base), expected) << base;
}

// The body's text, keys in their order, for the model "m" and one user message.
TEST(ProvidersOpenAIRequest, ChatBodyKeyOrder) {
  // Every body opens with model, messages, stream and stream_options in this order, built from the
  // arguments.
  const std::string head =
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
      R"("stream_options":{"include_usage":true})";
  struct Row {
    const char* options;
    std::string expected;
  };
  // Options with those four names are dropped, and the rest follow in their own order.
  // tolvane_native_tools replaces tools when it is an array, even an empty one, and is dropped
  // otherwise. tolvane_native_output_schema becomes response_format even when null, replacing one
  // already given, at the position of the first of the two. A url option is dropped only when it
  // is a string.
  const Row rows[] = {
      {nullptr, head + "}"},
      {"null", head + "}"},
      {R"({"model":"other","stream":false,"temperature":0.5})", head + R"(,"temperature":0.5})"},
      {R"({"max_tokens":5,"messages":[],"stream_options":{},"top_p":1})",
       head + R"(,"max_tokens":5,"top_p":1})"},
      {R"({"tools":[],"tolvane_native_tools":[{"type":"function"}],"seed":1})",
       head + R"(,"tools":[{"type":"function"}],"seed":1})"},
      {R"({"tolvane_native_tools":{"not":"an array"}})", head + "}"},
      {R"({"tolvane_native_tools":[]})", head + R"(,"tools":[]})"},
      {R"({"tolvane_native_output_schema":null})", head + R"(,"response_format":null})"},
      {R"({"response_format":{"type":"text"},"tolvane_native_output_schema":{"type":"json_schema"},)"
       R"("n":1})",
       head + R"(,"response_format":{"type":"json_schema"},"n":1})"},
      {R"({"url":"http://elsewhere/","user":"u"})", head + R"(,"user":"u"})"},
      {R"({"url":7})", head + R"(,"url":7})"},
  };
  // The messages are already in wire form, so the body embeds them as they are.
  const Json messages = *json::parse(R"([{"role":"user","content":"hi"}])");
  for (const Row& row : rows) {
    const Json body = openai_chat_body("m", messages, json_or_none(row.options));
    EXPECT_EQ(json::compact(body), row.expected) << (row.options ? row.options : "(none)");
  }
}

TEST(ProvidersOpenAIRequest, EmbeddingsBodyKeyOrder) {
  struct Row {
    const char* input;
    const char* options;
    const char* expected;
  };
  // Model then input lead the body; an option of either name replaces that value in place, other
  // options follow in order, and a url option is kept. Non-object options are ignored.
  const Row rows[] = {
      {R"("one")", nullptr, R"({"model":"e","input":"one"})"},
      {R"(["a","b"])", nullptr, R"({"model":"e","input":["a","b"]})"},
      {R"("one")", R"({"dimensions":8,"model":"override","encoding_format":"float"})",
       R"({"model":"override","input":"one","dimensions":8,"encoding_format":"float"})"},
      {R"("one")", R"({"input":"replaced","url":"x"})", R"({"model":"e","input":"replaced","url":"x"})"},
      {R"("one")", R"([1])", R"({"model":"e","input":"one"})"},
  };
  for (const Row& row : rows) {
    const Json body = openai_embeddings_body("e", *json::parse(row.input), json_or_none(row.options));
    EXPECT_EQ(json::compact(body), row.expected) << row.expected;
  }
}

// Configured headers come first, in their given order, followed by Authorization as "Bearer " plus
// the key. If any header name is Authorization in any letter case, no bearer header is added and
// the given value stands, even when it is empty. Non-string values become empty strings, and
// headers that are not an object are ignored.
TEST(ProvidersOpenAIRequest, HeadersThenAuthorization) {
  using Headers = std::vector<http::Header>;
  struct Row {
    const char* headers;
    const char* key;
    Headers expected;
  };
  const Row rows[] = {
      {nullptr, "sk-1", {{"Authorization", "Bearer sk-1"}}},
      {"", "", {{"Authorization", "Bearer "}}},
      {R"(["X-A","1"])", "k", {{"Authorization", "Bearer k"}}},
      {R"({"X-B":"2","X-A":"1"})", "k",
       {{"X-B", "2"}, {"X-A", "1"}, {"Authorization", "Bearer k"}}},
      {R"({"X-Num":5,"X-Null":null,"X-Empty":""})", "k",
       {{"X-Num", ""}, {"X-Null", ""}, {"X-Empty", ""}, {"Authorization", "Bearer k"}}},
      {R"({"Authorization":"Basic abc","X-A":"1"})", "k",
       {{"Authorization", "Basic abc"}, {"X-A", "1"}}},
      {R"({"authorization":"Basic abc"})", "k", {{"authorization", "Basic abc"}}},
      {R"({"X-A":"1","AUTHORIZATION":""})", "k", {{"X-A", "1"}, {"AUTHORIZATION", ""}}},
      {R"({"Content-Type":"text/plain"})", "k",
       {{"Content-Type", "text/plain"}, {"Authorization", "Bearer k"}}},
  };
  for (const Row& row : rows) {
    // An empty row string stands for an empty object, as opposed to no headers at all; both yield
    // only the bearer header.
    const std::optional<Json> headers =
        row.headers == nullptr ? std::nullopt
        : *row.headers == '\0' ? std::optional<Json>(Json::object())
                               : json_or_none(row.headers);
    EXPECT_EQ(openai_headers(headers, row.key), row.expected)
        << (row.headers ? row.headers : "(none)");
  }
}

}  // namespace
}  // namespace tolvane::providers
