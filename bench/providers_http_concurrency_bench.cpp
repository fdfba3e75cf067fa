// Many HTTP transfers at once through the client, against the loopback model server in a process
// of its own: each "run" makes two streamed chat calls one after the other, as an agent run with
// one tool call does, and reads both bodies whole. Prints wall time and CPU time per run, for the
// whole process and for the HTTP I/O thread alone.
//
//     build/bench/providers_http_concurrency_bench 1000 5000
//
// The counts share one process and one connection pool; give one count per invocation for
// figures of a fresh process.
// Under `valgrind --tool=callgrind` it shows where the I/O thread spends its time.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "providers/http_client.h"
#include "providers_fake_server.h"
#include "runtime/task.h"

namespace {

using tolvane::Json;
using tolvane::providers::http::Client;
using tolvane::providers::http::Request;

Json chat_response() {
  Json chat = Json::object();
  chat["text"] = Json::array({"[response_text]Your order ", "has shipped.", "[/response_text]"});
  chat["finish_reason"] = "stop";
  Json response = Json::object();
  response["chat"] = std::move(chat);
  return response;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of this process's threads called `name`.
double thread_cpu_seconds(const std::string& name) {
  double seconds = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    seconds += (std::stod(values[11]) + std::stod(values[12])) / sysconf(_SC_CLK_TCK);
  }
  return seconds;
}

// Runs `work` as a task and waits for it on this thread.
void wait_for(asio::awaitable<void> work) {
  std::promise<void> done;
  tolvane::runtime::spawn(std::move(work), [&done](tolvane::runtime::Outcome<void> outcome) {
    if (!outcome) {
      done.set_exception(outcome.error());
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
}

asio::awaitable<bool> one_run(std::string url) {
  for (int call = 0; call < 2; ++call) {
    Request request;
    request.url = url;
    request.body = R"({"model":"m","stream":true})";
    auto response = co_await Client().post_json(std::move(request));
    if (!response || response->status() != 200) co_return false;
    auto body = co_await response->read_body();
    if (!body || body->find("has shipped.") == std::string::npos) co_return false;
  }
  co_return true;
}

void measure(tolvane::testing::FakeModelServer& server, int runs) {
  wait_for(server.script_default(chat_response()));
  const std::string url = server.url() + "/v1/chat/completions";
  std::promise<void> all_done;
  std::atomic<int> left{runs};
  std::atomic<int> failed{0};
  const double cpu_started = process_cpu_seconds();
  const double http_started = thread_cpu_seconds("tolvane-http");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    tolvane::runtime::spawn(one_run(url), [&](tolvane::runtime::Outcome<bool> outcome) {
      if (!outcome || !*outcome) ++failed;
      if (--left == 0) all_done.set_value();
    });
  }
  all_done.get_future().wait();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  const double cpu = process_cpu_seconds() - cpu_started;
  const double http = thread_cpu_seconds("tolvane-http") - http_started;
  std::printf("%6d runs  %7.3f s wall  %7.3f ms CPU/run  %7.3f ms HTTP thread CPU/run  %d failed\n",
              runs, wall.count(), cpu / runs * 1000, http / runs * 1000, failed.load());
}

}  // namespace

int main(int argc, char** argv) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // every concurrent run holds a connection
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 5000};
  tolvane::testing::FakeModelServer server(1 << 30);
  for (const int runs : counts) measure(server, runs);
  return 0;
}
