#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "providers/http_client.h"
#include "providers/http_io.h"
#include "providers/http_status.h"
#include "providers/http_text.h"
#include "providers/http_trust.h"
#include "providers_shared_server.h"
#include "runtime_test_support.h"

namespace tolvane::providers::http {
namespace {

using tolvane::testing::FakeModelServer;
using tolvane::testing::headers_named;
using tolvane::testing::run_for;
using tolvane::testing::steps_response;
using tolvane::testing::write_step;

// Transfers open at once in the tests of many transfers, each with a socket wait pending: more
// than one multi handle takes.
constexpr int kOpenAtOnce = int(detail::kTransfersPerMulti) + 8;

std::string numbered(const char* prefix, int i) { return prefix + std::to_string(i); }

Json flag_step(const char* name) {
  Json step = Json::object();
  step[name] = true;
  return step;
}

// Response i, to "/v1/t{i}": writes "a{i};", waits to be released, then writes "b{i}." and ends,
// or (when `cut_odd` and i is odd) is cut there.
Json held_responses(int count, bool cut_odd) {
  Json responses = Json::array();
  for (int i = 0; i < count; ++i) {
    Json steps = Json::array();
    steps.push_back(write_step(numbered("a", i) + ";"));
    steps.push_back(flag_step("hold"));
    steps.push_back(cut_odd && i % 2 == 1 ? flag_step("cut") : write_step(numbered("b", i) + "."));
    Json response = steps_response(std::move(steps));
    response["path"] = numbered("/v1/t", i);
    responses.push_back(std::move(response));
  }
  return responses;
}

std::string held_body(int i, bool cut_odd) {
  if (cut_odd && i % 2 == 1) return "error: Transferred a partial file";
  return numbered("a", i) + ";" + numbered("b", i) + ".";
}

std::string body_or_error(const std::expected<std::string, std::string>& body) {
  return body ? *body : "error: " + body.error();
}

class ProvidersHttp : public testing::SharedServerTest {
 protected:
  // Built outside the coroutines: GCC 12 destroys a braced temporary inside a co_await
  // expression twice.
  static Request empty_post(std::string path) { return {server().url() + path, {}, "{}"}; }

  // Opens the responses of held_responses() one after the other, so that request i of the
  // server is transfer i; all stay open, their bodies not yet read.
  static asio::awaitable<std::vector<std::optional<Response>>> open_held(int count) {
    std::vector<std::optional<Response>> open;
    for (int i = 0; i < count; ++i) {
      Request request = empty_post(numbered("/v1/t", i));
      auto response = co_await Client().post_json(std::move(request));
      if (!response) throw std::runtime_error(numbered("transfer ", i) + ": " + response.error());
      open.emplace_back(std::move(*response));
    }
    co_return open;
  }
};

TEST(ProvidersHttpTrust, SslCertFileWinsThenTheFirstUsualBundleThatExists) {
  struct Row {
    const char* name;
    std::optional<std::string_view> ssl_cert_file;
    std::vector<std::string_view> existing;
    std::optional<std::string> chosen;
  };
  const Row rows[] = {
      {"Debian", std::nullopt, {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"Fedora", std::nullopt, {"/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"SUSE", std::nullopt, {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem"},
      {"Alpine", std::nullopt, {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      {"set", "/opt/corp.pem", {"/etc/ssl/certs/ca-certificates.crt"}, "/opt/corp.pem"},
      {"set but empty", "", {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      {"none", std::nullopt, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto exists = [&row](std::string_view path) {
      return std::ranges::find(row.existing, path) != row.existing.end();
    };
    EXPECT_EQ(choose_ca_bundle(row.ssl_cert_file, kCaBundlePaths, exists), row.chosen) << row.name;
  }
}

TEST(ProvidersHttpStatus, CodeWithReasonPhrase) {
  const std::pair<unsigned, std::string_view> rows[] = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, expected] : rows) EXPECT_EQ(status_text(code), expected) << code;
}

TEST(ProvidersHttpText, BodyDecodedByTheCharsetOfItsContentType) {
  struct Row {
    std::string_view body;
    std::string_view content_type;
    std::string_view expected;
  };
  const Row rows[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"\x80 5", "text/plain; format=flowed; charset=windows-1252", "\xE2\x82\xAC 5"},
      {"bad \xFF end", "text/plain; charset=utf-8", "bad \xEF\xBF\xBD end"},
      {"bad \xFF end", "text/plain", "bad \xEF\xBF\xBD end"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decode_body_text(row.body, row.content_type), row.expected) << row.content_type;
  }
}

// The start of a body that goes on loses a character the cut split, and nothing else.
TEST(ProvidersHttpText, BodyStartLeavesOutOnlyACharacterTheCutSplit) {
  struct Row {
    std::string_view start;
    std::string_view content_type;
    std::string_view expected;
  };
  const Row rows[] = {
      {"ab\xC3", "", "ab"},
      {"ab\xE2\x82", "text/plain; charset=utf-8", "ab"},
      {"ab\xF0\x9F\x98", "", "ab"},
      {"ab\xC3\xA9", "", "ab\xC3\xA9"},
      // Bytes that no continuation could make valid are shown as anywhere else.
      {"ab\xFF", "", "ab\xEF\xBF\xBD"},
      {"ab\xC0", "", "ab\xEF\xBF\xBD"},
      {"ab\x80", "", "ab\xEF\xBF\xBD"},
      {"ab\xED\xA0", "", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ab\xE2\x41", "", "ab\xEF\xBF\xBD" "A"},
      // A windows-1252 byte is a character of its own.
      {"caf\xC3", "text/plain; charset=latin1", "caf\xC3\x83"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decode_body_start(row.start, row.content_type), row.expected)
        << ::testing::PrintToString(std::string(row.start));
  }
}

// Nothing leaves the process when a header could break the request's framing, and no error
// text quotes a header value.
TEST_F(ProvidersHttp, HeadersThatCouldBreakTheFramingAreRefused) {
  struct Row {
    Header header;
    std::string_view expected;
  };
  const Row rows[] = {
      {{"X-Key", "secret\r\nX-Injected: 1"}, "header 2 (X-Key) has a value containing CR, LF or NUL"},
      {{"X-Key", "secret\nmore"}, "header 2 (X-Key) has a value containing CR, LF or NUL"},
      {{"X-Key", std::string("sec\0ret", 7)},
       "header 2 (X-Key) has a value containing CR, LF or NUL"},
      {{"X-Bad\r\nName", "v"}, "header 2 has a name containing CR, LF or NUL"},
      {{"", "v"}, "header 2 has an empty name"},
      {{"Bad Name", "v"}, "header 2 has a name with a character HTTP does not allow in names"},
      {{"Bad:Name", "v"}, "header 2 has a name with a character HTTP does not allow in names"},
  };
  run_for(server().script(Json::array()));
  for (const Row& row : rows) {
    Request request{server().url() + "/v1/x", {{"X-Fine", "ok"}, row.header}, "{}"};
    auto response = run_for(Client().post_json(std::move(request)));
    ASSERT_FALSE(response) << row.expected;
    EXPECT_EQ(response.error(), row.expected);
  }
  EXPECT_TRUE(run_for(server().received())["requests"].empty());
}

TEST_F(ProvidersHttp, UnusableUrlsAreRefusedWithoutQuotingThem) {
  const std::string rows[] = {
      "",
      "/chat/completions",
      "api.example.com/v1/chat/completions",
      "file:///etc/passwd",
      "ftp://127.0.0.1/secret-key",
      "http://exa mple.com/",
  };
  for (const std::string& url : rows) {
    auto response = run_for(Client().post_json({url, {}, "{}"}));
    ASSERT_FALSE(response) << url;
    EXPECT_TRUE(response.error().starts_with("invalid URL: ")) << url << ": " << response.error();
    if (!url.empty()) EXPECT_EQ(response.error().find(url), std::string::npos) << url;
  }
}

TEST_F(ProvidersHttp, ClosedPortIsASendFailure) {
  // A port the fake server held a moment ago and gave back is as closed as any.
  int closed_port = 0;
  {
    FakeModelServer gone;
    closed_port = gone.port();
  }
  auto response = run_for(
      Client().post_json({"http://127.0.0.1:" + std::to_string(closed_port) + "/v1", {}, "{}"}));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Couldn't connect to server");
}

TEST_F(ProvidersHttp, HeadersGoOutInOrderWithDuplicatesAndEmptyValues) {
  const std::vector<Header> headers = {
      {"X-Second", "2"}, {"X-First", "1"}, {"X-Second", "again"}, {"X-Empty", ""},
      {"Content-Type", "text/plain"}};
  run_for(server().script(Json::parse(R"([{"body": "ok"}])")));
  auto response = run_for(Client().post_json({server().url() + "/v1/anything", headers,
                                              R"({"a":1})"}));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200u);
  EXPECT_EQ(run_for(response->read_text(1024)).text, "ok");

  const Json request = run_for(server().received())["requests"].at(0);
  EXPECT_EQ(request["path"], "/v1/anything");
  EXPECT_EQ(request["body"], R"({"a":1})");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers_named(request, {"X-Second", "X-First", "X-Empty", "Content-Type"}),
            (Pairs{{"Content-Type", "application/json"},
                   {"X-Second", "2"},
                   {"X-First", "1"},
                   {"X-Second", "again"},
                   {"X-Empty", ""},
                   {"Content-Type", "text/plain"}}));
  EXPECT_TRUE(headers_named(request, {"Expect", "Transfer-Encoding"}).empty());
}

TEST_F(ProvidersHttp, ErrorStatusComesWithItsWholeBody) {
  run_for(server().script(Json::parse(R"([
      {"status": 429, "headers": [["Retry-After", "7"]], "body": "slow down"}])")));
  auto response = run_for(Client().post_json({server().url() + "/v1/chat", {}, "{}"}));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 429u);
  EXPECT_EQ(response->head().header("retry-after"), "7");
  EXPECT_EQ(run_for(response->read_text(1024)).text, "slow down");
}

// A redirect is never followed: its Location could name any host, and a 307 would carry the
// body and every header there. The caller gets the 3xx itself and the server sees one request.
TEST_F(ProvidersHttp, RedirectIsNotFollowed) {
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    const std::string code = std::to_string(status);
    run_for(server().script(Json::parse(R"([
        {"path": "/v1/old", "status": )" + code + R"(, "headers": [["Location", "/v1/new"]],
         "body": "moved"},
        {"path": "/v1/new", "body": "arrived"}])")));
    auto response = run_for(Client().post_json({server().url() + "/v1/old", {}, R"({"n":1})"}));
    ASSERT_TRUE(response) << code << ": " << response.error();
    EXPECT_EQ(response->status(), status);
    EXPECT_EQ(response->head().header("location"), "/v1/new") << code;
    EXPECT_EQ(run_for(response->read_text(1024)).text, "moved") << code;
    const Json requests = run_for(server().received())["requests"];
    ASSERT_EQ(requests.size(), 1u) << code;
    EXPECT_EQ(requests[0]["path"], "/v1/old") << code;
  }
}

// The head and the first chunk reach the reader while the server still holds the body open.
TEST_F(ProvidersHttp, HeadAndChunksArriveBeforeTheBodyEnds) {
  run_for(server().script(Json::parse(R"([
      {"steps": [{"write": "first"}, {"hold": true}, {"write": "second"}]}])")));
  auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
    Request request = empty_post("/v1/chat");
    auto response = co_await Client().post_json(std::move(request));
    if (!response) co_return std::vector<std::string>{response.error()};
    std::vector<std::string> seen;
    BodyItem first = co_await response->next_chunk();
    seen.push_back(std::get<BodyChunk>(first).bytes);
    co_await server().release(0);  // only now may the rest of the body come
    auto rest = co_await response->read_body();
    seen.push_back(rest ? *rest : "error: " + rest.error());
    co_return seen;
  };
  EXPECT_EQ(run_for(work()), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ProvidersHttp, CutConnectionIsATransportError) {
  run_for(server().script(Json::parse(R"([{"steps": [{"write": "partial"}, {"cut": true}]}])")));
  auto work = [&]() -> asio::awaitable<std::string> {
    Request request = empty_post("/v1/chat");
    auto response = co_await Client().post_json(std::move(request));
    if (!response) co_return "send failed";
    auto body = co_await response->read_body();
    co_return body ? "no error" : body.error();
  };
  EXPECT_EQ(run_for(work()), "Transferred a partial file");
}

TEST_F(ProvidersHttp, DroppingTheResponseMidBodyClosesTheConnection) {
  run_for(server().script(Json::parse(R"([{"steps": [{"write": "first"}, {"hold": true}]}])")));
  auto work = [&]() -> asio::awaitable<bool> {
    {
      Request request = empty_post("/v1/chat");
    auto response = co_await Client().post_json(std::move(request));
      if (!response) co_return false;
      co_await response->next_chunk();
    }  // dropped here, with the body still open
    co_return co_await server().wait_for_event(0, "client_closed");
  };
  EXPECT_TRUE(run_for(work()));
}

// A body much larger than the reader's buffer arrives whole, read as it comes (the transfer
// pauses while the reader is behind and resumes after) and read by a reader that asks to be
// woken only at the end (the transfer never waits on it while it sleeps): not a byte is lost,
// doubled or reordered.
TEST_F(ProvidersHttp, LargeBodyArrivesWhole) {
  std::string expected;
  Json steps = Json::array();
  for (int i = 0; i < 400; ++i) {
    std::string piece = std::to_string(i) + ":" + std::string(10000, char('a' + i % 26)) + "\n";
    expected += piece;
    steps.push_back(Json::object({{"write", piece}}));
  }
  for (const ReadPace pace : {ReadPace::Eager, ReadPace::Lazy}) {
    SCOPED_TRACE(pace == ReadPace::Eager ? "eager" : "lazy");
    run_for(server().script(Json::array({Json::object({{"steps", steps}})})));
    auto work = [&]() -> asio::awaitable<std::string> {
      Request request = empty_post("/v1/big");
      auto response = co_await Client().post_json(std::move(request));
      if (!response) co_return response.error();
      std::string body;
      for (;;) {
        BodyItem item = co_await response->next_chunk(pace);
        if (auto* chunk = std::get_if<BodyChunk>(&item)) {
          body += chunk->bytes;
        } else if (auto* failure = std::get_if<BodyError>(&item)) {
          co_return failure->message;
        } else {
          co_return body;
        }
      }
    };
    const std::string body = run_for(work());
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
  }
}

// Many transfers wait on their sockets at once and end one by one, in several orders, some by
// the server cutting the connection: each ending reaches its own transfer and no other.
TEST_F(ProvidersHttp, ManyOpenTransfersEndInAnyOrder) {
  struct Row {
    const char* name;
    std::vector<int> order;
    bool release_all_first;  // every response released before any body is read
  };
  std::vector<int> in_order;
  std::vector<int> outside_in;
  for (int i = 0; i < kOpenAtOnce; ++i) in_order.push_back(i);
  for (int i = 0; i < kOpenAtOnce / 2; ++i) {
    outside_in.push_back(i);
    outside_in.push_back(kOpenAtOnce - 1 - i);
  }
  const std::vector<int> reverse(in_order.rbegin(), in_order.rend());
  const Row rows[] = {
      {"in order", in_order, false},
      {"reverse", reverse, false},
      {"outside in", outside_in, false},
      {"all released, read in reverse", reverse, true},
  };
  for (const Row& row : rows) {
    run_for(server().script(held_responses(kOpenAtOnce, true)));
    auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::optional<Response>> open = co_await open_held(kOpenAtOnce);
      if (row.release_all_first) {
        for (const int i : row.order) co_await server().release(i);
      }
      std::vector<std::string> bodies(kOpenAtOnce);
      for (const int i : row.order) {
        if (!row.release_all_first) co_await server().release(i);
        auto body = co_await open[i]->read_body();
        bodies[i] = body_or_error(body);
      }
      co_return bodies;
    };
    const std::vector<std::string> bodies = run_for(work());
    for (int i = 0; i < kOpenAtOnce; ++i) {
      EXPECT_EQ(bodies[i], held_body(i, true)) << row.name << ", transfer " << i;
    }
  }
}

// Dropping responses while their sockets are waited on closes each one's connection; the
// transfers left open go on undisturbed, and the socket numbers freed serve new requests.
TEST_F(ProvidersHttp, DroppingOpenTransfersClosesEachAndSparesTheRest) {
  Json script = held_responses(kOpenAtOnce, false);
  Json after = Json::object();
  after["path"] = "/v1/after";
  after["body"] = "after";
  script.push_back(after);
  run_for(server().script(std::move(script)));
  auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::optional<Response>> open = co_await open_held(kOpenAtOnce);
    std::vector<std::string> seen;
    for (int i = 0; i < kOpenAtOnce; i += 2) open[i].reset();
    for (int i = 0; i < kOpenAtOnce; i += 2) {
      if (!co_await server().wait_for_event(i, "client_closed")) seen.push_back(numbered("open ", i));
    }
    Request request = empty_post("/v1/after");
    auto response = co_await Client().post_json(std::move(request));
    if (!response) co_return std::vector<std::string>{response.error()};
    BodyText text = co_await response->read_text(64);
    seen.push_back(text.text);
    for (int i = 1; i < kOpenAtOnce; i += 2) {
      co_await server().release(i);
      auto body = co_await open[i]->read_body();
      seen.push_back(body_or_error(body));
    }
    co_return seen;
  };
  std::vector<std::string> expected = {"after"};
  for (int i = 1; i < kOpenAtOnce; i += 2) expected.push_back(held_body(i, false));
  EXPECT_EQ(run_for(work()), expected);
}

// Many large bodies read one chunk at a time in turn: each transfer pauses while its reader is
// behind and resumes when it catches up, and every body arrives whole and in order.
TEST_F(ProvidersHttp, ManyBodiesPausedAndResumedArriveWhole) {
  constexpr int kTransfers = kOpenAtOnce;
  constexpr int kPieces = 16;
  std::vector<std::string> expected(kTransfers);
  Json responses = Json::array();
  for (int i = 0; i < kTransfers; ++i) {
    Json steps = Json::array();
    for (int p = 0; p < kPieces; ++p) {
      std::string piece = numbered("", i) + ":" + numbered("", p) + ":" +
                          std::string(16000, char('a' + (i + p) % 26)) + "\n";
      expected[i] += piece;
      steps.push_back(write_step(std::move(piece)));
    }
    Json response = steps_response(std::move(steps));
    response["path"] = numbered("/v1/t", i);
    responses.push_back(std::move(response));
  }
  run_for(server().script(std::move(responses)));
  auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::optional<Response>> open = co_await open_held(kTransfers);
    std::vector<std::string> bodies(kTransfers);
    std::vector<bool> ended(kTransfers, false);
    for (int left = kTransfers; left > 0;) {
      for (int i = 0; i < kTransfers; ++i) {
        if (ended[i]) continue;
        BodyItem item = co_await open[i]->next_chunk();
        if (auto* chunk = std::get_if<BodyChunk>(&item)) {
          bodies[i] += chunk->bytes;
          continue;
        }
        if (auto* failure = std::get_if<BodyError>(&item)) bodies[i] += "error: " + failure->message;
        ended[i] = true;
        --left;
      }
    }
    co_return bodies;
  };
  const std::vector<std::string> bodies = run_for(work());
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(bodies[i].size(), expected[i].size()) << "transfer " << i;
    EXPECT_TRUE(bodies[i] == expected[i]) << "transfer " << i << ": " << bodies[i].substr(0, 80);
  }
}

}  // namespace
}  // namespace tolvane::providers::http
