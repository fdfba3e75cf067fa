/*
 * Runs OpenAIDriver end to end against one shared fake model server. Each test scripts the
 * server's responses as JSON and drives a coroutine with run_for. It then compares the described
 * events or error texts, and where it matters reads back the recorded requests to check what went
 * over the wire. chat and drain turn one stream_generate call into a list of strings. An error
 * before the stream opens is prefixed "failed:", while errors during the stream arrive as "error:"
 * items. Since every row reuses the one server, each row scripts fresh responses before its call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/read.h"
#include "json/write.h"
#include "providers/openai_driver.h"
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

// Trailing line feeds are stripped so that a file's final newline does not enter the byte-for-byte
// comparison with the recorded request body.
std::string read_data_file(const std::string& name) {
  std::ifstream file(std::string(TOLVANE_TEST_DATA_DIR) + "/providers/" + name);
  std::stringstream text;
  text << file.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A null pointer stands for an absent value, so table rows can leave options or headers out by
// writing nullptr.
std::optional<Json> json_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  return *json::parse(text);
}

// Every chat call sends these same two messages, which lets the recorded request bodies be
// compared with fixed data files.
std::vector<ChatMessage> conversation() {
  return {{ChatRole::System, MessageContent::Text{"be brief"}},
          {ChatRole::User, MessageContent::Text{"hi"}}};
}

// Every item of a stream, read to its end.
asio::awaitable<Strings> drain(DriverEventStream& stream) {
  Strings out;
  while (auto item = co_await stream.next()) out.push_back(describe(*item));
  co_return out;
}

// The outcome of one chat call: its error text, or the texts of all its items. The server frames
// a "chat" answer as OpenAI does: a text answer begins with the role's chunk, whose empty content
// is an empty text, and every chunk carries "usage": null, which gives nothing.
asio::awaitable<Strings> chat(const OpenAIDriver& driver, std::optional<Json> options = {},
                              std::optional<Json> headers = {},
                              std::optional<std::string> api_key = {}) {
  // The model name is always "gpt-test". Options, headers and the per-call key are moved in, and
  // leaving them empty gives the driver's defaults.
  auto stream = co_await driver.stream_generate("gpt-test", conversation(), std::move(options),
                                                std::move(headers), std::move(api_key));
  // The "failed:" prefix keeps errors raised before any event apart from "error:" items raised
  // during the stream.
  if (!stream) co_return Strings{"failed:" + stream.error()};
  co_return co_await drain(*stream);
}

class ProvidersOpenAIDriver : public testing::SharedServerTest {
 protected:
  // The key "sk-test" is what the Authorization header rows below expect when no per-call key is
  // given.
  static OpenAIDriver driver(const std::string& suffix = "/v1") {
    return OpenAIDriver("sk-test", server().url() + suffix);
  }
  // Each call replaces the responses the server will give to the next requests, in order.
  static void script(const std::string& responses) { run_for(server().script(*json::parse(responses))); }
  // The server keeps each request it received, with its path, headers and body, under "requests".
  static Json requests() { return run_for(server().received())["requests"]; }

};

// The first event is in the reader's hands while the server still holds the rest back.
TEST_F(ProvidersOpenAIDriver, EventsArriveWhileTheBodyIsStillStreaming) {
  // The response sends one chunk and then holds. Everything after the hold, the second chunk and
  // [DONE], is sent only after release(0), so the first next() has to complete on the first chunk
  // alone.
  script(R"([{"sse": [{"choices": [{"delta": {"content": "Hel"}}]}],
              "done": false,
              "then": [{"hold": true},
                       {"sse": {"choices": [{"delta": {"content": "lo"}, "finish_reason": "stop"}]}},
                       {"write": "data: [DONE]\n\n"}]}])");
  auto work = [&]() -> asio::awaitable<Strings> {
    const OpenAIDriver openai = driver();
    auto stream = co_await openai.stream_generate("m", conversation(), {}, {}, {});
    if (!stream) co_return Strings{stream.error()};
    auto first = co_await stream->next();
    Strings seen{first ? describe(*first) : "end"};
    // The held response goes on only from here, after the first event has been taken.
    co_await server().release(0);
    for (const std::string& rest : co_await drain(*stream)) seen.push_back(rest);
    co_return seen;
  };
  EXPECT_EQ(run_for(work()), (Strings{"text:Hel", "text:lo", R"(finish:"stop")"}));
}

TEST_F(ProvidersOpenAIDriver, ToolCallsAndUsageFromAStreamedAnswer) {
  script(R"([{"chat": {
      "text": ["Let me check."],
      "tool_calls": [
        {"index": 1, "id": "call_b", "name": "tool_weather", "arguments": ["{\"city\":", "\"Oslo\"}"]},
        {"index": 0, "id": "call_a", "name": "tool_time", "arguments": ["{}"]}],
      "finish_reason": "tool_calls",
      "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19,
                "prompt_tokens_details": {"cached_tokens": 2},
                "completion_tokens_details": {"reasoning_tokens": 1}}}}])");
  // A "tool_calls" finish hands out the calls at once, so they come before the usage chunk that
  // follows. Arguments sent in pieces are joined: "{\"city\":" plus "\"Oslo\"}" gives
  // {"city":"Oslo"}.
  EXPECT_EQ(run_for(chat(driver())),
            (Strings{"text:", "text:Let me check.", R"(finish:"tool_calls")", "tool:tool_time|call_a|{}",
                     R"(tool:tool_weather|call_b|{"city":"Oslo"})",
                     R"(usage:{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19,)"
                     R"("reasoning_tokens":1,"cached_tokens":2})"}));
}

TEST_F(ProvidersOpenAIDriver, FailuresBeforeAndDuringTheStream) {
  struct Row {
    const char* name;
    const char* responses;
    Strings expected;
  };
  // Error texts keep the status code, its reason phrase (or "<unknown status code>") and the body
  // as sent. The latin-1 byte e9 arrives converted to UTF-8 C3 A9, following the declared charset.
  // Events delivered before a cut or an error object stay, and the error follows them. The chunk
  // after an error object is never read. A plain JSON body, not an event stream, gives neither
  // events nor an error.
  const Row rows[] = {
      {"rate limited", R"([{"status": 429, "body": "{\"error\":{\"message\":\"slow down\"}}"}])",
       {R"(failed:OpenAI API error (429 Too Many Requests): {"error":{"message":"slow down"}})"}},
      {"unauthorized", R"([{"status": 401, "body": "bad key\n"}])",
       {"failed:OpenAI API error (401 Unauthorized): bad key\n"}},
      {"status without a phrase", R"([{"status": 599, "body": ""}])",
       {"failed:OpenAI API error (599 <unknown status code>): "}},
      {"latin-1 error body", R"([{"status": 500, "headers": [["Content-Type", "text/plain; charset=iso-8859-1"]],
                                  "steps": [{"write_hex": "e9"}]}])",
       {"failed:OpenAI API error (500 Internal Server Error): \xC3\xA9"}},
      {"cut mid-body",
       R"([{"sse": [{"choices": [{"delta": {"content": "partial"}}]}], "done": false,
            "then": [{"cut": true}]}])",
       {"text:partial", "error:Stream error: Transferred a partial file"}},
      {"error object in the stream",
       R"([{"sse": [{"choices": [{"delta": {"content": "a"}}]},
                    {"error": {"message": "model overloaded"}},
                    {"choices": [{"delta": {"content": "never"}}]}]}])",
       {"text:a", R"(error:OpenAI streaming error: "model overloaded")"}},
      {"plain JSON body", R"([{"body": {"choices": [{"message": {"content": "x"}}]}}])", {}},
  };
  for (const Row& row : rows) {
    script(row.responses);
    EXPECT_EQ(run_for(chat(driver())), row.expected) << row.name;
  }
}

// A server may close a complete tool call with "stop" (LitServe always does), with "length" (a
// model that writes on after its call), or not at all: the calls still held when the body ends
// are delivered then, in index order, as a "tool_calls" finish delivers them.
TEST_F(ProvidersOpenAIDriver, ToolCallsHeldWhenTheBodyEndsAreDelivered) {
  // call_a's arguments come in two pieces. call_c gives its arguments as one string rather than a
  // list, and the script takes both forms.
  const std::string call_a = R"({"index": 0, "id": "c_a", "name": "tool_a", "arguments": ["{\"x\"", ": 1}"]})";
  const std::string call_b = R"({"index": 1, "id": "c_b", "name": "tool_b", "arguments": ["{}"]})";
  const std::string call_c = R"({"index": 2, "id": "c_c", "name": "tool_c", "arguments": "[1]"})";
  // This data line has no line feed after it, so it is never a complete line of the stream.
  const std::string unterminated =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c_z","function":)"
      R"({"name":"tool_z","arguments":"{}"}}]}}]})";
  struct Row {
    const char* name;
    std::string responses;
    Strings expected;
  };
  // When calls are held until the body ends, they come after the usage. This differs from a
  // "tool_calls" finish, which delivers them before it. A finish of "tool_calls" delivers them
  // only once, and none are repeated when the body ends.
  const Row rows[] = {
      {"closed by stop", R"([{"chat": {"tool_calls": [)" + call_a + R"(], "finish_reason": "stop"}}])",
       {R"(finish:"stop")", R"(tool:tool_a|c_a|{"x":1})"}},
      {"closed by length, text before the call",
       R"([{"chat": {"text": ["On it."], "tool_calls": [)" + call_a +
           R"(], "finish_reason": "length"}}])",
       {"text:", "text:On it.", R"(finish:"length")", R"(tool:tool_a|c_a|{"x":1})"}},
      {"no finish and no [DONE]",
       R"([{"chat": {"tool_calls": [)" + call_a + R"(]}, "done": false}])",
       {R"(tool:tool_a|c_a|{"x":1})"}},
      {"several calls in index order, after the usage",
       R"([{"chat": {"tool_calls": [)" + call_c + "," + call_a + "," + call_b +
           R"(], "finish_reason": "stop", "usage": {"prompt_tokens": 3}}}])",
       {R"(finish:"stop")",
        R"(usage:{"prompt_tokens":3,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0})",
        R"(tool:tool_a|c_a|{"x":1})", "tool:tool_b|c_b|{}", "tool:tool_c|c_c|[1]"}},
      {"a tool_calls finish delivers them once",
       R"([{"chat": {"tool_calls": [)" + call_b + R"(], "finish_reason": "tool_calls"}}])",
       {R"(finish:"tool_calls")", "tool:tool_b|c_b|{}"}},
      {"a last line without its line feed is never read",
       R"([{"sse": [], "done": false, "then": [{"write": )" + json::compact(Json(unterminated)) +
           "}]}]",
       {}},
  };
  for (const Row& row : rows) {
    script(row.responses);
    EXPECT_EQ(run_for(chat(driver())), row.expected) << row.name;
  }
}

// A server that resets the connection after the whole stream, [DONE] included, gave a complete
// answer; one that resets it before [DONE] broke the answer off.
TEST_F(ProvidersOpenAIDriver, ResetAfterDoneKeepsTheAnswer) {
  struct Row {
    const char* name;
    const char* responses;
    Strings expected;
  };
  // A reset after [DONE] adds no error. A reset before it appends an error after the events
  // already delivered, and the finish is still kept.
  const Row rows[] = {
      {"[DONE] then a reset",
       R"([{"chat": {"text": ["Hel", "lo"], "finish_reason": "stop"}, "then": [{"reset": true}]}])",
       {"text:", "text:Hel", "text:lo", R"(finish:"stop")"}},
      {"a tool call, [DONE], then a reset",
       R"([{"chat": {"tool_calls": [{"id": "c1", "name": "tool_a", "arguments": "{}"}],
                     "finish_reason": "stop"}, "then": [{"reset": true}]}])",
       {R"(finish:"stop")", "tool:tool_a|c1|{}"}},
      {"a reset before [DONE]",
       R"([{"chat": {"text": ["Hel"], "finish_reason": "stop"}, "done": false,
            "then": [{"reset": true}]}])",
       {"text:", "text:Hel", R"(finish:"stop")",
        "error:Stream error: Failure when receiving data from the peer"}},
  };
  for (const Row& row : rows) {
    script(row.responses);
    EXPECT_EQ(run_for(chat(driver())), row.expected) << row.name;
  }
}

// A server or proxy may compress the stream: its events read as if it had not.
TEST_F(ProvidersOpenAIDriver, CompressedStreamIsDecoded) {
  script(R"([{"encoding": "gzip",
              "chat": {"text": ["caf\u00e9 ", "ok"], "finish_reason": "stop"}}])");
  EXPECT_EQ(run_for(chat(driver())),
            (Strings{"text:", "text:caf\xC3\xA9 ", "text:ok", R"(finish:"stop")"}));
  // There must be exactly one Accept-Encoding header on the request, and it must name gzip.
  const auto accepted = headers_named(requests().at(0), {"Accept-Encoding"});
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_NE(accepted[0].second.find("gzip"), std::string::npos) << accepted[0].second;
}

// A data line of megabytes (one whole answer in a single event) arrives in many pieces and is
// delivered intact, whichever reader takes the chunk apart, and the lines after it as well.
TEST_F(ProvidersOpenAIDriver, LargeLinesArriveIntact) {
  // piece_json is written raw into the stream, and piece_text is what it decodes to, so the
  // expected text is piece_text repeated kPieces times.
  const auto [piece_json, piece_text] = tolvane::testing::escaped_piece();
  constexpr int kPieces = 48;  // 3 MiB
  std::string text;
  for (int i = 0; i < kPieces; ++i) text += piece_text;
  // Arguments are JSON inside a JSON string: plain text keeps the two levels of quoting simple.
  std::string argument_piece;
  while (argument_piece.size() < 64 * 1024) argument_piece += "abc caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  // The argument is argument_piece repeated kPieces times. The expected tool event is this value
  // inside {"q":...}, compacted.
  std::string argument;
  for (int i = 0; i < kPieces; ++i) argument += argument_piece;
  Json arguments = Json::object();
  arguments["q"] = argument;

  // A normal event and [DONE] follow the large line, to show the reader still finds the line
  // boundaries after it.
  const std::string after = R"(data: {"choices":[{"index":0,"delta":{"content":"after"},)"
                            R"("finish_reason":"stop"}]})"
                            "\n\ndata: [DONE]\n\n";
  struct Row {
    const char* name;
    Json steps;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"content, read member by member",
       Json::array({write_step(R"(data: {"choices":[{"index":0,"delta":{"content":")"),
                    write_step(piece_json, kPieces), write_step("\"}}]}\n\n" + after)}),
       {"text:" + text, "text:after", R"(finish:"stop")"}},
      // A number in exponent form among the skipped members sends the chunk to the reader of
      // whole values.
      {"content, read as a whole value",
       Json::array({write_step(R"(data: {"choices":[{"index":0,"logprobs":{"p":-1.5e-5},)"
                               R"("delta":{"content":")"),
                    write_step(piece_json, kPieces), write_step("\"}}]}\n\n" + after)}),
       {"text:" + text, "text:after", R"(finish:"stop")"}},
      {"tool-call arguments",
       Json::array({write_step(R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
                               R"("id":"c1","function":{"name":"tool_big","arguments":"{\"q\":\")"),
                    write_step(argument_piece, kPieces),
                    write_step(R"(\"}"}}]}}]})"
                               "\n\n"
                               R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
                               "\n\n")}),
       {R"(finish:"tool_calls")", "tool:tool_big|c1|" + json::compact(arguments)}},
  };
  // Each row scripts one response built from its steps. A write step with a count repeats its text
  // that many times.
  for (const Row& row : rows) {
    run_for(server().script(Json::array({steps_response(row.steps)})));
    const Strings outcome = run_for(chat(driver()));
    // Sizes are checked first, then each event. EXPECT_TRUE with summary keeps a failure message
    // from printing megabytes of text, as EXPECT_EQ would.
    ASSERT_EQ(outcome.size(), row.expected.size()) << row.name;
    for (std::size_t i = 0; i < outcome.size(); ++i) {
      EXPECT_TRUE(outcome[i] == row.expected[i])
          << row.name << ", event " << i << ": got " << summary(outcome[i]) << ", expected "
          << summary(row.expected[i]);
    }
  }
}

// A redirect is an error status like any other: the call ends there and its body and key never
// go to the host the Location names.
TEST_F(ProvidersOpenAIDriver, RedirectIsAnErrorStatus) {
  const std::pair<const char*, const char*> rows[] = {
      {"302", "failed:OpenAI API error (302 Found): moved"},
      {"307", "failed:OpenAI API error (307 Temporary Redirect): moved"},
  };
  for (const auto& [status, expected] : rows) {
    // A second response, "followed", is scripted after the redirect. If the driver followed the
    // Location, it would fetch it and give different events.
    script(std::string(R"([{"status": )") + status +
           R"(, "headers": [["Location", "/elsewhere/chat/completions"]], "body": "moved"},
               {"chat": {"text": ["followed"]}}])");
    EXPECT_EQ(run_for(chat(driver())), Strings{expected}) << status;
    // A single recorded request shows the redirect was not followed.
    EXPECT_EQ(requests().size(), 1u) << status;
  }
}

TEST_F(ProvidersOpenAIDriver, RequestsThatCannotBeSent) {
  // The server is created and destroyed in the inner block, so closed_port names a port that
  // nothing in this test listens on.
  int closed_port = 0;
  {
    FakeModelServer gone;
    closed_port = gone.port();
  }
  // With no responses scripted, the check at the end shows that none of these calls reached the
  // shared server.
  script("[]");
  struct Row {
    const char* name;
    std::string base_url;
    const char* headers;
    std::string expected;
  };
  // The header row points at the live server. It still fails before sending, because a value
  // holding a line feed is refused.
  const Row rows[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1", nullptr,
       "failed:Failed to send request to OpenAI: Couldn't connect to server"},
      {"empty base URL", "", nullptr,
       "failed:Failed to send request to OpenAI: invalid URL: Bad scheme"},
      {"line feed in a header value", server().url() + "/v1", R"({"X-Trace": "a\nInjected: 1"})",
       "failed:Failed to send request to OpenAI: header 1 (X-Trace) has a value containing CR, "
       "LF or NUL"},
  };
  for (const Row& row : rows) {
    const OpenAIDriver openai("sk-secret", row.base_url);
    EXPECT_EQ(run_for(chat(openai, {}, json_or_none(row.headers))), Strings{row.expected})
        << row.name;
  }
  // An embedding call with an empty base URL fails the same way, with its own message prefix.
  auto embed_without_base = []() -> asio::awaitable<std::string> {
    const OpenAIDriver openai("sk-secret", "");
    auto vector = co_await openai.embed("emb", "text", {}, {}, {});
    co_return vector ? "no error" : vector.error();
  };
  EXPECT_EQ(run_for(embed_without_base()),
            "Failed to send embedding request to OpenAI: invalid URL: Bad scheme");
  // This holds only if every call above failed before any request reached the shared server.
  EXPECT_TRUE(requests().empty());
}

TEST_F(ProvidersOpenAIDriver, DroppingTheStreamClosesTheConnection) {
  // The hold keeps the body open after the first event, so the stream is still mid-body when it is
  // dropped.
  script(R"([{"sse": [{"choices": [{"delta": {"content": "one"}}]}], "done": false,
              "then": [{"hold": true}]}])");
  auto work = [&]() -> asio::awaitable<bool> {
    const OpenAIDriver openai = driver();
    {
      auto stream = co_await openai.stream_generate("m", conversation(), {}, {}, {});
      if (!stream) co_return false;
      // One event is read, and then the stream is destroyed at the end of this block while the
      // response is still held.
      co_await stream->next();
    }  // dropped mid-body
    // This is true once the server records that the client closed the connection of response 0.
    co_return co_await server().wait_for_event(0, "client_closed");
  };
  EXPECT_TRUE(run_for(work()));
}

// What reaches the server: the path, the headers in order and the body text.
TEST_F(ProvidersOpenAIDriver, ChatRequestOnTheWire) {
  struct Row {
    const char* name;
    std::string base_suffix;
    const char* options;
    const char* headers;
    std::optional<std::string> api_key;
    const char* expected_path;
    std::vector<std::pair<std::string, std::string>> expected_headers;
    std::string expected_body;
  };
  const std::string plain_body = read_data_file("openai_chat_plain.json");
  // The rows show the following. Trailing slashes are collapsed, and a base that already ends in
  // /chat/completions is not extended. A "url" option replaces the whole path. The driver's
  // Content-Type comes first, then the caller's headers in their given order, with the non-string
  // X-Num sent empty. An empty per-call key still replaces the constructor's key and gives "Bearer
  // ". A caller's Authorization, in any letter case, takes the place of the driver's.
  const Row rows[] = {
      {"plain", "/v1", nullptr, nullptr, std::nullopt, "/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}}, plain_body},
      {"trailing slashes", "/v1//", nullptr, nullptr, std::nullopt, "/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}}, plain_body},
      {"base with the path", "/v1/chat/completions/", nullptr, nullptr, std::nullopt,
       "/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}}, plain_body},
      {"url option, per-call key, headers in order", "/v1",
       R"({"temperature": 0.2, "url": "URL/custom/path/", "stream": false,
           "tolvane_native_tools": [{"type": "function", "function": {"name": "tool_x"}}],
           "tolvane_native_output_schema": {"type": "json_schema"}})",
       R"({"X-B": "2", "X-Num": 5, "Content-Type": "text/plain"})", "", "/custom/path/",
       {{"Content-Type", "application/json"},
        {"X-B", "2"},
        {"X-Num", ""},
        {"Content-Type", "text/plain"},
        {"Authorization", "Bearer "}},
       read_data_file("openai_chat_options.json")},
      {"caller's own Authorization", "/v1", nullptr, R"({"Authorization": "Token abc"})",
       std::string("sk-call"), "/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"Authorization", "Token abc"}}, plain_body},
      {"caller's own authorization in lower case", "/v1", nullptr,
       R"({"authorization": "Token abc"})", std::string("sk-call"), "/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"authorization", "Token abc"}}, plain_body},
  };
  for (const Row& row : rows) {
    script(R"([{"chat": {"text": ["ok"]}}])");
    std::optional<Json> options = json_or_none(row.options);
    // The "URL" prefix (three characters) is replaced by the live server's address, because the
    // port is known only at run time.
    if (options && options->contains("url")) {
      std::string url = (*options)["url"];
      (*options)["url"] = server().url() + url.substr(3);
    }
    EXPECT_EQ(run_for(chat(driver(row.base_suffix), options, json_or_none(row.headers),
                           row.api_key)),
              (Strings{"text:", "text:ok"}))
        << row.name;
    const Json recorded = requests().at(0);
    EXPECT_EQ(recorded["path"], row.expected_path) << row.name;
    // headers_named keeps only the named headers, in the order they were sent, so duplicates and
    // their order are checked too.
    EXPECT_EQ(headers_named(recorded, {"Content-Type", "Authorization", "X-B", "X-Num"}),
              row.expected_headers)
        << row.name;
    // The body is compared as text, so key order and number formatting must match the data file
    // exactly.
    EXPECT_EQ(recorded["body"].get<std::string>(), row.expected_body) << row.name;
  }
}

TEST_F(ProvidersOpenAIDriver, EmbeddingsOfOneText) {
  struct Row {
    const char* name;
    const char* responses;
    std::string expected;  // the vector, or the error
  };
  // Non-numbers in the vector become 0, and only the first element of data is used. Errors quote
  // the response body compacted, and a body that is not JSON gives the parser's message.
  const Row rows[] = {
      {"vector", R"([{"embeddings": [[0.5, 1, -2.25]]}])", "0.5 1 -2.25"},
      {"non-numbers count as zero", R"([{"body": {"data": [{"embedding": [1, 0.25, "x", null]}]}}])",
       "1 0.25 0 0"},
      {"only the first element", R"([{"embeddings": [[1], [2]]}])", "1"},
      {"empty data", R"([{"body": {"data": []}}])",
       R"(Missing 'data[0].embedding' field in response: {"data":[]})"},
      {"embedding not an array", R"([{"body": {"data": [{"embedding": "x"}], "id": 1}}])",
       R"(Missing 'data[0].embedding' field in response: {"data":[{"embedding":"x"}],"id":1})"},
      {"bad request", R"([{"status": 400, "body": "no such model"}])",
       "OpenAI Embedding API error (400 Bad Request): no such model"},
      {"not JSON", R"([{"body": "<html>"}])",
       "Failed to parse embedding response: expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    script(row.responses);
    auto work = [&]() -> asio::awaitable<std::string> {
      const OpenAIDriver openai = driver();
      auto vector = co_await openai.embed("emb", "hello", {}, {}, {});
      if (!vector) co_return vector.error();
      std::ostringstream text;
      // Numbers are printed with default stream formatting, so 1.0 shows as "1" and -2.25 as
      // "-2.25".
      for (std::size_t i = 0; i < vector->size(); ++i) text << (i ? " " : "") << (*vector)[i];
      co_return text.str();
    };
    EXPECT_EQ(run_for(work()), row.expected) << row.name;
  }
}

TEST_F(ProvidersOpenAIDriver, EmbeddingsOfABatch) {
  struct Row {
    const char* name;
    const char* responses;
    std::string expected;  // vectors separated by "|", or the error
  };
  // Vectors keep the order of the data array, and each item's "index" is ignored. An empty data
  // array gives an empty list. A missing data field, or any item without an embedding, fails the
  // whole batch.
  const Row rows[] = {
      {"two vectors", R"([{"embeddings": [[1, 2], [3]]}])", "1 2|3"},
      {"array order, not index order",
       R"([{"body": {"data": [{"index": 1, "embedding": [2]}, {"index": 0, "embedding": [1]}]}}])",
       "2|1"},
      {"empty data", R"([{"body": {"data": []}}])", ""},
      {"no data", R"([{"body": {"object": "list"}}])",
       R"(Missing 'data' field in response: {"object":"list"})"},
      {"second element without embedding",
       R"([{"body": {"data": [{"embedding": [1]}, {"index": 1}]}}])",
       "Missing 'embedding' in data item"},
  };
  for (const Row& row : rows) {
    script(row.responses);
    auto work = [&]() -> asio::awaitable<std::string> {
      const OpenAIDriver openai = driver();
      std::vector<std::string> inputs = {"a", "b"};
      auto vectors = co_await openai.embed_batch("emb", std::move(inputs), {}, {}, {});
      if (!vectors) co_return vectors.error();
      std::ostringstream text;
      for (std::size_t v = 0; v < vectors->size(); ++v) {
        text << (v ? "|" : "");
        for (std::size_t i = 0; i < (*vectors)[v].size(); ++i) {
          text << (i ? " " : "") << (*vectors)[v][i];
        }
      }
      co_return text.str();
    };
    EXPECT_EQ(run_for(work()), row.expected) << row.name;
  }
}

TEST_F(ProvidersOpenAIDriver, EmbeddingRequestsOnTheWire) {
  // Two responses are scripted, one for each call, used in order: the single embed first, then the
  // batch.
  script(R"([{"embeddings": [[1]]}, {"embeddings": [[1], [2]]}])");
  auto work = [&]() -> asio::awaitable<bool> {
    // The trailing slash is dropped, and a base already ending in /embeddings is not extended, so
    // the path is /v1/embeddings.
    const OpenAIDriver openai("sk-emb", server().url() + "/v1/embeddings/");
    auto options = json::parse(R"({"dimensions": 8, "model": "override"})");
    auto one = co_await openai.embed("emb", "hello", *options, {}, {});
    std::vector<std::string> inputs = {"a", "b"};
    auto batch = co_await openai.embed_batch("emb", std::move(inputs), {}, {}, std::string("sk-call"));
    co_return one.has_value() && batch.has_value();
  };
  ASSERT_TRUE(run_for(work()));
  const Json recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["path"], "/v1/embeddings");
  // Options are merged into the body: their "model" replaces the model argument in place, and
  // "dimensions" is added after "input".
  EXPECT_EQ(recorded[0]["body"], R"({"model":"override","input":"hello","dimensions":8})");
  EXPECT_EQ(headers_named(recorded[0], {"Authorization"}),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer sk-emb"}}));
  // A batch sends its inputs as an array. The per-call key "sk-call" replaces the constructor's
  // "sk-emb" for this request only.
  EXPECT_EQ(recorded[1]["body"], R"({"model":"emb","input":["a","b"]})");
  EXPECT_EQ(headers_named(recorded[1], {"Authorization"}),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer sk-call"}}));
}

}  // namespace
}  // namespace tolvane::providers
