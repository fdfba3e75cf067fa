#pragma once
// The loopback model server of tests/python/fakes/, run as a child process for the C++ tests.
// The test suite starts one server; each test scripts its responses through the server's control
// endpoints (posted with the client under test) and reads back what the server received.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "providers/http_client.h"

extern char** environ;

namespace tolvane::testing {

inline constexpr const char* kModelServerScript =
    TOLVANE_TEST_DATA_DIR "/../python/fakes/model_server.py";

class FakeModelServer {
 public:
  // The server stops by itself after `max_requests` model requests.
  explicit FakeModelServer(int max_requests = 10000) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string max = std::to_string(max_requests);
    const char* argv[] = {"python3", kModelServerScript, "--exit-on-stdin-eof",
                          "--idle-timeout", "300", "--max-requests", max.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
    if (rc != 0) throw std::runtime_error("could not start python3");
    port_ = read_port();
  }

  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  ~FakeModelServer() {
    close(stdin_);  // the server stops when its stdin closes
    close(stdout_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Forgets earlier scripts, requests and events, then queues `responses` (a JSON array).
  asio::awaitable<void> script(Json responses) {
    co_await control("reset", Json::object());
    co_await control("script", object_of("responses", std::move(responses)));
  }

  // Forgets earlier scripts, requests and events; every request then gets `response`.
  asio::awaitable<void> script_default(Json response) {
    co_await control("reset", Json::object());
    Json args = object_of("responses", Json::array());
    args["default"] = std::move(response);
    co_await control("script", std::move(args));
  }

  // {"requests": [...], "events": [...]}: each request with "path", "headers" ([name, value]
  // pairs in order), "body" and "json".
  asio::awaitable<Json> received() { co_return co_await control("requests", Json::object()); }

  // Waits (in the server, bounded) until request `index` had `event`.
  asio::awaitable<bool> wait_for_event(int index, std::string event) {
    Json args = object_of("request", index);
    args["event"] = std::move(event);
    args["timeout"] = 15;
    Json answer = co_await control("wait", std::move(args));
    co_return answer.value("ok", false);
  }

  // How many connections have carried model requests.
  asio::awaitable<int> connections() {
    Json answer = co_await control("stats", Json::object());
    co_return answer.value("connections", -1);
  }

  asio::awaitable<void> release(int index) {
    co_await control("release", object_of("request", index));
  }

 private:
  // GCC 12 miscompiles braced JSON initialisers inside coroutines; build objects outside.
  static Json object_of(const char* key, Json value) {
    Json out = Json::object();
    out[key] = std::move(value);
    return out;
  }

  int read_port() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd pfd{stdout_, POLLIN, 0};
      if (poll(&pfd, 1, 15000) <= 0) throw std::runtime_error("the model server did not start");
      if (read(stdout_, &c, 1) != 1) throw std::runtime_error("the model server exited");
      if (c == '\n') break;
      line += c;
    }
    return std::stoi(line.substr(line.rfind(':') + 1));
  }

  asio::awaitable<Json> control(std::string command, Json body) {
    providers::http::Client client;
    providers::http::Request request;
    request.url = url() + "/__fake/" + command;
    request.body = json::compact(body);
    auto response = co_await client.post_json(std::move(request));
    if (!response) throw std::runtime_error("control request failed: " + response.error());
    auto text = co_await response->read_body();
    if (!text) throw std::runtime_error("control answer unreadable: " + text.error());
    auto value = json::parse(*text);
    if (!value) throw std::runtime_error("control answer is not JSON");
    co_return std::move(*value);
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

// A step of a scripted body: `text` written `times` over, one chunk each.
inline Json write_step(std::string text, int times = 1) {
  Json step = Json::object();
  step["write"] = std::move(text);
  step["times"] = times;
  return step;
}

// A scripted response whose body is `steps`, with the headers of an event stream.
inline Json steps_response(Json steps) {
  Json response = Json::object();
  response["steps"] = std::move(steps);
  return response;
}

// The texts of big events are not printed whole: their size and last bytes tell enough.
inline std::string summary(const std::string& text) {
  const std::size_t tail = std::min<std::size_t>(text.size(), 60);
  return std::to_string(text.size()) + " bytes ending \"" + text.substr(text.size() - tail) + "\"";
}

// The recorded headers named `name` (case-insensitive), values in order.
inline std::vector<std::pair<std::string, std::string>> headers_named(
    const Json& request, std::initializer_list<std::string_view> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& header : request.at("headers")) {
    const std::string& name = header.at(0).get_ref<const std::string&>();
    for (std::string_view wanted : names) {
      if (providers::http::same_header_name(name, wanted)) {
        out.emplace_back(name, header.at(1).get<std::string>());
        break;
      }
    }
  }
  return out;
}

}  // namespace tolvane::testing
