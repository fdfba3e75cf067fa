#include "runtime/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/fork.h"

namespace tolvane::runtime {
namespace {

struct PoolSlot {
  std::once_flag once;
  // Deliberately leaked: threads live as long as the process. Read without the once flag by
  // on_pool_thread, which must not start the pool.
  std::atomic<asio::thread_pool*> pool = nullptr;
  std::string failure;
};

// A forked child gets an empty slot, and its first task starts a pool of its own. The parent's
// pool is leaked there: its threads are not in the child, and destroying it would join them.
PoolSlot* current_slot = new PoolSlot;
[[maybe_unused]] const bool slot_renewed =
    (renew_in_child([] { current_slot = new PoolSlot; }), true);

PoolSlot& slot() { return *current_slot; }

}  // namespace

std::expected<void, std::string> start() {
  PoolSlot& s = slot();
  std::call_once(s.once, [&s] {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    try {
      s.pool = new asio::thread_pool(threads);
    } catch (const std::exception& error) {
      s.failure = std::string("failed to start the runtime's threads: ") + error.what();
    }
  });
  if (s.pool.load() == nullptr) return std::unexpected(s.failure);
  return {};
}

asio::thread_pool& pool() {
  if (auto started = start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    std::abort();
  }
  return *slot().pool;
}

Strand make_strand() { return asio::make_strand(pool().get_executor()); }

bool on_pool_thread() {
  // No pool yet, no thread of it: asking starts nothing.
  asio::thread_pool* started = slot().pool.load();
  return started != nullptr && started->get_executor().running_in_this_thread();
}

}  // namespace tolvane::runtime
