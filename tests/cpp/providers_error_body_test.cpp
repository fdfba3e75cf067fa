// The body of an error status ends the error text, but only its first 64 KiB: every request kind
// that reads one is checked against bodies just inside and beyond the limit, a body that never
// ends, and cuts that fall inside a character.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "providers/gemini_driver.h"
#include "providers/openai_driver.h"
#include "providers_shared_server.h"
#include "runtime_test_support.h"

namespace tolvane::providers {
namespace {

using session::ChatMessage;
using session::ChatRole;
using session::MessageContent;
using tolvane::testing::FakeModelServer;
using tolvane::testing::run_for;
using tolvane::testing::steps_response;
using tolvane::testing::summary;
using tolvane::testing::write_step;

constexpr std::size_t kLimit = 64 * 1024;
constexpr std::string_view kCutMarker = " ... (body cut at 64 KiB)";

// A call of one request kind against a server; its error text, or "no error".
using Call = std::function<asio::awaitable<std::string>(const std::string& url)>;

std::vector<ChatMessage> conversation() { return {{ChatRole::User, MessageContent::Text{"hi"}}}; }

template <class Driver>
Call chat(std::string url_suffix, std::string model) {
  return [url_suffix, model](const std::string& url) -> asio::awaitable<std::string> {
    const Driver driver("key", url + url_suffix);
    auto stream = co_await driver.stream_generate(model, conversation(), {}, {}, {});
    co_return stream ? std::string("no error") : stream.error();
  };
}

template <class Driver>
Call embed(std::string url_suffix) {
  return [url_suffix](const std::string& url) -> asio::awaitable<std::string> {
    const Driver driver("key", url + url_suffix);
    auto vector = co_await driver.embed("emb", "text", {}, {}, {});
    co_return vector ? std::string("no error") : vector.error();
  };
}

template <class Driver>
Call embed_batch(std::string url_suffix) {
  return [url_suffix](const std::string& url) -> asio::awaitable<std::string> {
    const Driver driver("key", url + url_suffix);
    std::vector<std::string> inputs = {"a", "b"};
    auto vectors = co_await driver.embed_batch("emb", std::move(inputs), {}, {}, {});
    co_return vectors ? std::string("no error") : vectors.error();
  };
}

struct Kind {
  const char* name;
  Call call;
  std::string error_start;  // the text before the body
};

std::vector<Kind> kinds() {
  return {
      {"OpenAI chat", chat<OpenAIDriver>("/v1", "gpt"),
       "OpenAI API error (500 Internal Server Error): "},
      {"OpenAI embedding", embed<OpenAIDriver>("/v1"),
       "OpenAI Embedding API error (500 Internal Server Error): "},
      {"OpenAI embedding batch", embed_batch<OpenAIDriver>("/v1"),
       "OpenAI Embedding API error (500 Internal Server Error): "},
      {"Gemini streamed chat", chat<GeminiDriver>("", "gemini-test"),
       "Gemini API error (500 Internal Server Error): "},
      {"Gemini unary chat", chat<GeminiDriver>("", "gemini-test-image"),
       "Gemini API error (500 Internal Server Error): "},
      {"Gemini embedding", embed<GeminiDriver>(""),
       "Gemini Embedding API error (500 Internal Server Error): "},
      {"Gemini embedding batch", embed_batch<GeminiDriver>(""),
       "Gemini Embedding API error (500 Internal Server Error): "},
  };
}

// 1000 bytes that differ from one offset to the next, so a cut one byte off shows.
std::string block() {
  std::string out;
  for (int i = 0; out.size() < 1000; ++i) out += std::to_string(i) + ",";
  out.resize(1000);
  return out;
}

// The first `size` bytes of the endless repetition of `piece`.
std::string repeated(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

struct Body {
  const char* name;
  Json response;         // the scripted error response
  std::string expected;  // the body's part of the error text
  bool endless = false;  // the server streams it until the client leaves
};

Json error_response(Json steps, const char* content_type = "text/plain") {
  Json response = steps_response(std::move(steps));
  response["status"] = 500;
  response["headers"] = Json::array({Json::array({"Content-Type", content_type})});
  return response;
}

Json endless_step(std::string text) {
  Json step = write_step(std::move(text));
  step["endless"] = true;
  return step;
}

Json hex_step(std::string hex, int times) {
  Json step = Json::object();
  step["write_hex"] = std::move(hex);
  step["times"] = times;
  return step;
}

// The response sent gzip-compressed, with its Content-Encoding.
Json gzip(Json response) {
  response["encoding"] = "gzip";
  return response;
}

std::vector<Body> bodies() {
  const std::string b = block();
  const std::string cut = std::string(kCutMarker);
  const std::string e_acute = "\xC3\xA9";
  Json whole_short = Json::object();
  whole_short["status"] = 500;
  whole_short["body"] = "slow down";
  Json whole_large = Json::object();  // sent at once, with its length
  whole_large["status"] = 500;
  whole_large["body"] = repeated(b, 300 * 1000);
  return {
      {"exactly 64 KiB, in pieces",
       error_response(Json::array({write_step(b, 65), write_step(b.substr(0, 536))})),
       repeated(b, kLimit)},
      {"one byte more",
       error_response(Json::array({write_step(b, 65), write_step(b.substr(0, 537))})),
       repeated(b, kLimit) + cut},
      {"300 KB with a length", whole_large, repeated(b, kLimit) + cut},
      {"endless", error_response(Json::array({endless_step(b)})),
       repeated(b, kLimit) + cut, true},
      // The 64 KiB end inside the last character kept: it is left out whole.
      {"UTF-8 character split by the cut",
       error_response(Json::array({write_step("a"), write_step(e_acute, 40000)})),
       "a" + repeated(e_acute, kLimit - 2) + cut},
      {"UTF-8 character ending at the cut",
       error_response(Json::array({write_step(e_acute, 40000)})), repeated(e_acute, kLimit) + cut},
      // One byte each, each two bytes as UTF-8: 64 KiB of the body, 128 KiB of text.
      {"latin-1 cut",
       error_response(Json::array({hex_step("e9", 70000)}), "text/plain; charset=latin1"),
       repeated(e_acute, 2 * kLimit) + cut},
      // A compressed body is read decoded, and the limit counts decoded bytes.
      {"gzip, short", gzip(whole_short), "slow down"},
      {"gzip, 300 KB in pieces", gzip(error_response(Json::array({write_step(b, 300)}))),
       repeated(b, kLimit) + cut},
  };
}

class ProvidersErrorBody : public testing::SharedServerTest {};

TEST_F(ProvidersErrorBody, BodyEndsTheErrorTextUpTo64KiB) {
  for (const Kind& kind : kinds()) {
    for (const Body& body : bodies()) {
      const std::string row = std::string(kind.name) + ", " + body.name;
      run_for(server().script(Json::array({body.response})));
      const std::string error = run_for(kind.call(server().url()));
      const std::string expected = kind.error_start + body.expected;
      EXPECT_TRUE(error == expected) << row << ": got " << summary(error) << ", expected "
                                     << summary(expected);
      // The rest of an endless body is not read: the connection is closed under it.
      if (body.endless) {
        EXPECT_TRUE(run_for(server().wait_for_event(0, "client_closed"))) << row;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::providers
