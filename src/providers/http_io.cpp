#include "providers/http_io.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "providers/http_transfer.h"
#include "runtime/fork.h"

namespace tolvane::providers::http::detail {
namespace {

// How long the exit waits for the HTTP thread to finish the curl call it is in.
constexpr std::chrono::seconds kExitWait{2};

struct CurlGate {
  std::shared_mutex mutex;
  bool closed = false;
};

struct LoopSlot {
  std::once_flag once;
  std::atomic<IoLoop*> loop = nullptr;  // never destroyed: its thread runs until the process ends
};

// Never destroyed: threads may still ask for leave while the process ends.
CurlGate* current_gate = new CurlGate;
LoopSlot* current_loop = new LoopSlot;

// A forked child gets a gate and a loop of its own (the loop made on its first request). The
// parent's are leaked there: another thread may have held the gate at the fork, in the middle of
// making or freeing a handle, and the parent's loop has no thread in the child to run it.
[[maybe_unused]] const bool io_renewed = (runtime::renew_in_child([] {
                                            current_gate = new CurlGate;
                                            current_loop = new LoopSlot;
                                          }),
                                          true);

// Whether stop_at_exit is registered. A forked child inherits the registration with this flag,
// and the handler stops whichever loop its own process made.
bool exit_handler_registered = false;

CurlGate& curl_gate() { return *current_gate; }

}  // namespace

CurlLeave::CurlLeave() : lock_(curl_gate().mutex), granted_(!curl_gate().closed) {}

IoLoop& IoLoop::instance() {
  LoopSlot& slot = *current_loop;
  std::call_once(slot.once, [&slot] { slot.loop.store(new IoLoop); });
  return *slot.loop.load();
}

IoLoop::IoLoop() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    failure_ = "could not initialise the HTTP library";
    return;
  }
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::exception&) {
    failure_ = "could not start the HTTP thread";
    return;
  }
  // curl's initialisation has initialised the TLS library, which registered its own exit
  // handler (unless someone did before): exit handlers run last registered first, so this one
  // runs before it.
  if (!exit_handler_registered) exit_handler_registered = std::atexit(&IoLoop::stop_at_exit) == 0;
}

void IoLoop::stop_at_exit() {
  {
    std::unique_lock lock(curl_gate().mutex);  // waits for the curl calls in progress
    curl_gate().closed = true;
  }
  // A forked child may not have made a loop: the one the handler was registered for is the
  // parent's, whose thread is not in the child and would never park.
  IoLoop* loop = current_loop->loop.load();
  if (loop == nullptr || !loop->failure_.empty()) return;
  struct Parked {
    std::mutex mutex;
    std::condition_variable changed;
    bool parked = false;
  };
  // Shared: the HTTP thread keeps it for good, and this wait may give up first.
  auto parked = std::make_shared<Parked>();
  asio::post(loop->io_, [parked] {
    std::unique_lock lock(parked->mutex);
    parked->parked = true;
    parked->changed.notify_all();
    // The thread stays here, in no curl call, until the process is gone.
    parked->changed.wait(lock, [] { return false; });
  });
  std::unique_lock lock(parked->mutex);
  parked->changed.wait_for(lock, kExitWait, [&parked] { return parked->parked; });
}

void IoLoop::run() {
  pthread_setname_np(pthread_self(), "tolvane-http");  // so profilers and benchmarks can tell it
  auto work = asio::make_work_guard(io_);  // commands may come at any time: never run out of work
  io_.run();
}

void IoLoop::start(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) {
    transfer->fail(failure_);
    return;
  }
  asio::post(io_, [this, transfer = std::move(transfer)] {
    Multi* multi = multi_with_room(transfer->origin());
    if (multi == nullptr) {
      transfer->fail("could not create the HTTP transfer set");
      return;
    }
    // A connection idle beyond the limit is not reused: the server may be closing it just then
    // (many close idle connections after a few seconds), and looking for one makes curl close
    // those past the limit and those the server closed.
    const auto limit = std::chrono::ceil<std::chrono::seconds>(idle_limit());
    curl_easy_setopt(transfer->easy(), CURLOPT_MAXAGE_CONN, long(std::max<long>(limit.count(), 1)));
    if (const CURLMcode rc = multi->add(transfer->easy(), transfer->origin()); rc != CURLM_OK) {
      if (multi->size() == 0) sweep_at(multi->idle_since() + idle_limit());
      transfer->fail(curl_multi_strerror(rc));
      return;
    }
    active_.emplace(transfer->easy(), Active{transfer, multi});
  });
}

void IoLoop::resume(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  asio::post(io_, [this, transfer = std::move(transfer)] {
    if (auto it = active_.find(transfer->easy()); it != active_.end()) {
      it->second.multi->resume(transfer->easy());
    }
  });
}

void IoLoop::remove(std::shared_ptr<Transfer> transfer) {
  if (!failure_.empty()) return;
  asio::post(io_, [this, transfer = std::move(transfer)] {
    if (transfer->easy() != nullptr && active_.contains(transfer->easy())) detach(transfer->easy());
  });
}

Multi* IoLoop::multi_with_room(const std::string& origin) {
  Multi* first_with_room = nullptr;
  for (const std::unique_ptr<Multi>& multi : multis_) {
    if (multi->size() >= kTransfersPerMulti) continue;
    if (multi->has_idle(origin)) return multi.get();
    if (first_with_room == nullptr) first_with_room = multi.get();
  }
  if (first_with_room != nullptr) return first_with_room;
  // Its pool keeps what its transfers leave, for the calls that follow them.
  auto multi = Multi::create(
      io_, [this](CURL* easy, CURLcode result) { finish(easy, result); }, kTransfersPerMulti,
      idle_);
  if (!multi) return nullptr;
  Multi* made = multis_.emplace_back(std::move(multi)).get();
  multi_count_.store(multis_.size());
  return made;
}

void IoLoop::finish(CURL* easy, CURLcode result) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> transfer = it->second.transfer;
  if (result == CURLE_OK) {
    it->second.multi->left_idle(easy, transfer->origin());
    transfer->succeed();
  } else {
    transfer->fail(curl_easy_strerror(result));
  }
  detach(easy);
}

void IoLoop::detach(CURL* easy) {
  auto node = active_.extract(easy);
  Multi* multi = node.mapped().multi;
  multi->remove(easy);
  node.mapped().transfer->release_easy();
  if (multi->size() == 0) sweep_at(multi->idle_since() + burst_grace());
  // One fewer in flight: the idle connections beyond the bound may be due now.
  if (const auto due = idle_.next_due(kept_idle(), burst_grace(), idle_limit())) sweep_at(*due);
}

void IoLoop::set_idle_limit(std::chrono::milliseconds limit) {
  idle_limit_ms_.store(limit.count());
  if (!failure_.empty()) return;
  asio::post(io_, [this] { sweep(); });
}

std::chrono::milliseconds IoLoop::idle_limit() const {
  return std::chrono::milliseconds(idle_limit_ms_.load());
}

std::chrono::milliseconds IoLoop::burst_grace() const {
  return std::min(kBurstGrace, idle_limit());
}

void IoLoop::sweep_at(std::chrono::steady_clock::time_point due) {
  if (sweep_due_ && *sweep_due_ <= due) return;
  sweep_due_ = due;
  sweep_timer_.expires_at(due);  // cancels the wait for a later one
  sweep_timer_.async_wait([this](asio::error_code error) {
    if (!error) sweep();
  });
}

std::size_t IoLoop::kept_idle() const { return kIdleConnections + active_.size(); }

void IoLoop::sweep() {
  sweep_due_.reset();
  sweep_timer_.cancel();
  const auto now = std::chrono::steady_clock::now();
  const auto limit = idle_limit();
  const auto grace = burst_grace();
  for (const IdleConnections::Connection& idle : idle_.take_due(now, kept_idle(), grace, limit)) {
    idle.multi->close_idle(idle.socket);
  }
  std::optional<std::chrono::steady_clock::time_point> next =
      idle_.next_due(kept_idle(), grace, limit);
  // A multi handle without transfers goes once it has had none for the idle limit, or for the
  // grace while it holds no idle connection: then nothing in it is of use, and its descriptors go
  // with it (also those of the connections closed above, which curl would otherwise keep until
  // it next looked).
  std::erase_if(multis_, [&](const std::unique_ptr<Multi>& multi) {
    if (multi->size() > 0) return false;  // goes idle through detach(), which sweeps again
    const auto due = multi->idle_since() + (idle_.count(multi.get()) == 0 ? grace : limit);
    if (due <= now) return true;
    next = next ? std::min(*next, due) : due;
    return false;
  });
  multi_count_.store(multis_.size());
  if (next) sweep_at(*next);
}

}  // namespace tolvane::providers::http::detail
