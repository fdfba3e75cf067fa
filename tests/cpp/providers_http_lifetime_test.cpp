// The HTTP client's lifetime: how many connections it keeps once its transfers are over and for
// how long (counted as the process sees them, in /proc), and what it reads that must outlive the
// process's exit handlers.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "providers/http_client.h"
#include "providers/http_io.h"
#include "providers/http_transfer.h"
#include "providers/http_trust.h"
#include "providers_fake_server.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace tolvane::providers::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::FakeModelServer;
using tolvane::testing::run_for;

// The TCP sockets this process holds open to a port, by state.
struct HeldSockets {
  int open = 0;        // any state
  int close_wait = 0;  // the server closed its side, this process has not
};

std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (const dirent* entry = readdir(dir)) {
    char target[128];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string link(target, std::size_t(length));
    if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  closedir(dir);
  return inodes;
}

HeldSockets held_sockets(int port) {
  const std::set<std::string> own = own_socket_inodes();
  HeldSockets held;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
      if (!own.contains(inode)) continue;
      ++held.open;
      if (state == "08") ++held.close_wait;
    }
  }
  return held;
}

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Polls until `done` holds or the deadline passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Puts the usual idle limit back when a test that shortened it ends.
struct UsualIdleLimit {
  ~UsualIdleLimit() { detail::IoLoop::instance().set_idle_limit(detail::kIdleLimit); }
};

asio::awaitable<std::string> fetch(std::string url) {
  Request request{std::move(url), {}, "{}"};
  auto response = co_await Client().post_json(std::move(request));
  if (!response) co_return "error: " + response.error();
  auto body = co_await response->read_body();
  co_return body ? *body : "error: " + body.error();
}

// Runs `count` requests at once, each a task of its own; their bodies, in order.
std::vector<std::string> fetch_all_at_once(const std::string& url, int count) {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::string> bodies(std::size_t(count), "unfinished");
  int left = count;
  std::vector<std::shared_ptr<runtime::Task>> tasks;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(runtime::spawn(fetch(url), [&, i](runtime::Outcome<std::string> outcome) {
      std::lock_guard lock(mutex);
      bodies[std::size_t(i)] = outcome ? std::move(*outcome) : "exception";
      if (--left == 0) finished.notify_all();
    }));
  }
  std::unique_lock lock(mutex);
  if (!finished.wait_for(lock, 30s, [&] { return left == 0; })) {
    for (const auto& task : tasks) task->cancel();
    finished.wait(lock, [&] { return left == 0; });
  }
  return bodies;
}

Json slow_stream() {
  // Long enough that every request is open while the others are sent.
  return Json::parse(R"({"steps": [{"write": "a"}, {"delay": 0.5}, {"write": "b"}]})");
}

// Many streams at once need many connections and several multi handles. Once they are over, the
// connections kept for reuse are bounded however many there were; when the server then closes
// them none is left half-closed, and once idle for the idle limit every multi handle goes with
// its connections and descriptors, and the process holds what it held before.
TEST(ProvidersHttpIdle, ManyStreamsLeaveABoundedPoolThatGoesWhenIdle) {
  constexpr int kStreams = 400;
  auto& loop = detail::IoLoop::instance();
  UsualIdleLimit restore;
  loop.set_idle_limit(50ms);  // what earlier tests left goes first
  ASSERT_TRUE(eventually([&] { return loop.multi_count() == 0; }));
  const int descriptors_before = open_descriptors();
  loop.set_idle_limit(detail::kIdleLimit);

  int port = 0;
  {
    FakeModelServer server;
    port = server.port();
    run_for(server.script_default(slow_stream()));
    const std::vector<std::string> bodies = fetch_all_at_once(server.url() + "/v1/s", kStreams);
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(bodies[std::size_t(i)], "ab") << "stream " << i;

    // Every transfer is over; the idle limit has not passed, so the multi handles are all there.
    EXPECT_GE(loop.multi_count(), std::size_t(kStreams) / detail::kTransfersPerMulti);
    HeldSockets held;
    EXPECT_TRUE(eventually([&] {
      held = held_sockets(port);
      return held.open <= int(detail::kIdleConnections);
    })) << held.open << " connections kept open";
  }  // the server has stopped, closing its side of every connection

  HeldSockets held;
  loop.set_idle_limit(200ms);
  EXPECT_TRUE(eventually([&] {
    held = held_sockets(port);
    return held.open == 0;
  })) << held.open << " open, " << held.close_wait << " half-closed";
  EXPECT_TRUE(eventually([&] { return loop.multi_count() == 0; })) << loop.multi_count();
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors_before; }))
      << open_descriptors() << " descriptors open, " << descriptors_before << " before";
}

// A burst of calls that each make a second request once the first has ended: every second
// request finds a connection a first one left, on whichever multi handle it lands, so the burst
// connects once per call, not twice.
TEST(ProvidersHttpIdle, ABurstsNextRequestsReuseTheConnectionsItsFirstLeft) {
  constexpr int kCalls = 300;  // several multi handles' worth
  FakeModelServer server;
  run_for(server.script_default(Json::parse(R"({"steps": [{"write": "a"}, {"delay": 0.2},
                                                          {"write": "b"}]})")));
  const std::string url = server.url() + "/v1/s";
  auto twice = [url]() -> asio::awaitable<std::string> {
    std::string first = co_await fetch(url);
    std::string second = co_await fetch(url);
    co_return first + second;
  };
  std::mutex mutex;
  std::condition_variable finished;
  int left = kCalls;
  std::vector<std::string> bodies(static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    runtime::spawn(twice(), [&, i](runtime::Outcome<std::string> outcome) {
      std::lock_guard lock(mutex);
      bodies[std::size_t(i)] = outcome ? std::move(*outcome) : "exception";
      if (--left == 0) finished.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(finished.wait_for(lock, 60s, [&] { return left == 0; }));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[std::size_t(i)], "abab") << "call " << i;
  EXPECT_LE(run_for(server.connections()), kCalls + kCalls / 10);
}

const std::optional<std::string>* bundle_seen = nullptr;

void check_bundle_at_exit() {
  const bool intact = bundle_seen->has_value() && **bundle_seen == "/exit/test.pem";
  std::_Exit(intact ? 0 : 3);
}

std::atomic<int> transfers_set_up = 0;

// Sets up transfers until the process ends, as the runtime's threads may while it exits.
void set_up_transfers_for_ever() {
  for (;;) {
    Request request{"http://127.0.0.1:9/", {}, "{}"};
    (void)detail::Transfer::create(std::move(request));
    ++transfers_set_up;
  }
}

// Setting up a transfer reads the chosen certificate bundle, and threads may still do that while
// the process exits: the bundle must not be destroyed by then. An exit handler registered before
// the bundle is first chosen runs after whatever destructor that choice registered, and finds
// it intact; meanwhile a thread keeps setting up transfers (which a thread sanitizer build
// reports as a race when the bundle is destroyed under it).
TEST(ProvidersHttpExit, ChosenBundleOutlivesTheExitHandlers) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where nothing chose yet
  EXPECT_EXIT(
      {
        setenv("SSL_CERT_FILE", "/exit/test.pem", 1);
        std::atexit(check_bundle_at_exit);
        bundle_seen = &ca_bundle();
        std::thread(set_up_transfers_for_ever).detach();
        while (transfers_set_up < 2) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");  // and nothing on stderr, such as a sanitizer's report
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tolvane::providers::http
