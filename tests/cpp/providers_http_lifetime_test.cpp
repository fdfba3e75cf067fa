// The HTTP client's lifetime: how many connections it keeps once its transfers are over and for
// how long (counted as the process sees them, in /proc), and what it reads that must outlive the
// process's exit handlers.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

// Calls started at once, each a task of its own, and their bodies as they finish.
class Calls {
 public:
  Calls() = default;
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;
  // Cancels the calls still running and waits for them: they refer to this object, so one that
  // does not finish even then aborts the test binary.
  ~Calls() {
    for (const auto& task : tasks_) task->cancel();
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, 10s, [&] { return done_ == int(tasks_.size()); })) {
      std::fprintf(stderr, "calls are stuck even after cancellation; aborting\n");
      std::abort();
    }
  }

  // From the test's thread.
  void start(asio::awaitable<std::string> call) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = bodies_.size();
      bodies_.push_back("unfinished");
    }
    auto done = [this, index](runtime::Outcome<std::string> outcome) {
      std::lock_guard lock(mutex_);
      bodies_[index] = outcome ? std::move(*outcome) : "exception";
      ++done_;
      finished_.notify_all();
    };
    tasks_.push_back(runtime::spawn(std::move(call), std::move(done)));
  }

  // Waits until `count` calls have finished; whether they did within the deadline.
  bool wait_for(int count, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, deadline, [&] { return done_ >= count; });
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<std::string> bodies_;
  std::vector<std::shared_ptr<runtime::Task>> tasks_;
  int done_ = 0;
};

// Runs `count` requests at once, each a task of its own; their bodies, in order.
std::vector<std::string> fetch_all_at_once(const std::string& url, int count) {
  Calls calls;
  for (int i = 0; i < count; ++i) calls.start(fetch(url));
  calls.wait_for(count, 30s);
  return calls.bodies();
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
  Calls calls;
  for (int i = 0; i < kCalls; ++i) calls.start(twice());
  ASSERT_TRUE(calls.wait_for(kCalls, 60s));
  const std::vector<std::string> bodies = calls.bodies();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[std::size_t(i)], "abab") << "call " << i;
  EXPECT_LE(run_for(server.connections()), kCalls + kCalls / 10);
}

// A burst of calls of which one in 16 the server holds open: once the others are over, the
// connections they left are kept only up to about kIdleConnections more than the calls in flight,
// however the held calls are spread over the multi handles; once those end too, about
// kIdleConnections; and none once idle for the idle limit. Counted as the process holds them open
// to the server (the server's control requests use the pool too).
TEST(ProvidersHttpIdle, ConnectionsKeptWhileCallsAreHeldAreBounded) {
  constexpr int kCalls = 640;
  constexpr int kHeld = kCalls / 16;
  constexpr int kIdle = int(detail::kIdleConnections);
  auto& loop = detail::IoLoop::instance();
  UsualIdleLimit restore;
  // Until the last phase nothing is old enough to go for its age: the counts are the bound's.
  loop.set_idle_limit(60s);

  FakeModelServer server;
  Json responses = Json::array();
  for (int i = 0; i < kHeld; ++i) {
    responses.push_back(Json::parse(R"({"path": "/v1/held", "steps": [{"write": "a"},
                                        {"hold": true}, {"write": "b"}]})"));
  }
  for (int i = kHeld; i < kCalls; ++i) {
    responses.push_back(Json::parse(R"({"path": "/v1/short", "body": "ab"})"));
  }
  run_for(server.script(std::move(responses)));
  Calls calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.start(fetch(server.url() + (i % 16 == 0 ? "/v1/held" : "/v1/short")));
  }
  ASSERT_TRUE(calls.wait_for(kCalls - kHeld, 30s));

  const auto release_held = [&] {
    const Json received = run_for(server.received());
    const Json& requests = received.at("requests");
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].at("path").get<std::string>() == "/v1/held") run_for(server.release(int(i)));
    }
    ASSERT_TRUE(calls.wait_for(kCalls, 30s));
  };
  const auto usual_limit = [&] { loop.set_idle_limit(detail::kIdleLimit); };
  struct Phase {
    const char* name;
    std::function<void()> begin;
    int open_calls;  // held open by a call, not idle
    int most_idle;
    int least_idle;
  };
  const Phase phases[] = {
      {"while calls are held", [] {}, kHeld, kHeld + kIdle, kIdle / 2},
      {"once every call ended", release_held, 0, kIdle, kIdle / 2},
      {"idle for the idle limit", usual_limit, 0, 0, 0},
  };
  const int port = server.port();
  for (const Phase& phase : phases) {
    phase.begin();
    int idle = 0;
    EXPECT_TRUE(eventually([&] {
      idle = held_sockets(port).open - phase.open_calls;
      return idle <= phase.most_idle;
    })) << phase.name << ": " << idle << " idle connections";
    EXPECT_GE(idle, phase.least_idle) << phase.name;
  }
  const std::vector<std::string> bodies = calls.bodies();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[std::size_t(i)], "ab") << "call " << i;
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
