#include "runtime/blocking.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/fork.h"

namespace tolvane::runtime {
namespace {

// A thread with nothing to do for this long ends.
constexpr std::chrono::seconds kIdleRetirement{30};

struct BlockingPool {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::unique_ptr<BlockingJob>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

// Deliberately leaked, like the runtime's pool: detached threads may still wait on it while the
// process exits. A forked child gets an empty pool, which makes threads of its own: the parent's
// lock may have been held at the fork by one of its threads, and its queued work belongs to the
// parent's tasks.
BlockingPool* current_blocking_pool = new BlockingPool;
[[maybe_unused]] const bool blocking_pool_renewed =
    (renew_in_child([] { current_blocking_pool = new BlockingPool; }), true);

BlockingPool& blocking_pool() { return *current_blocking_pool; }

void serve(BlockingPool& pool) {
  std::unique_lock lock(pool.mutex);
  for (;;) {
    if (pool.queue.empty()) {
      ++pool.idle;
      const bool woken = pool.work_ready.wait_for(lock, kIdleRetirement,
                                                  [&pool] { return !pool.queue.empty(); });
      --pool.idle;
      if (!woken) {
        --pool.threads;
        return;
      }
    }
    std::unique_ptr<BlockingJob> job = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace

void submit_blocking(std::unique_ptr<BlockingJob> job) {
  BlockingPool& pool = blocking_pool();
  {
    std::lock_guard lock(pool.mutex);
    pool.queue.push_back(std::move(job));
    // Idle threads as many as the queued jobs take this one; otherwise grow, reserving the new
    // thread's place now and starting it after the lock, so that callers do not wait for each
    // other's thread creation.
    if (pool.idle >= pool.queue.size() || pool.threads >= kMaxBlockingThreads) {
      pool.work_ready.notify_one();
      return;
    }
    ++pool.threads;
  }
  try {
    std::thread(serve, std::ref(pool)).detach();
    return;
  } catch (...) {
    // No new thread: an existing one will get to the job in time.
  }
  std::unique_lock lock(pool.mutex);
  --pool.threads;
  if (pool.threads > 0 || pool.queue.empty()) {
    pool.work_ready.notify_one();
    return;
  }
  // Nobody could ever run the queued jobs: run them here rather than never.
  while (!pool.queue.empty()) {
    std::unique_ptr<BlockingJob> orphan = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    orphan->run();
    orphan.reset();
    lock.lock();
  }
}

namespace {
thread_local const asio::any_io_executor* current_caller = nullptr;
}  // namespace

const asio::any_io_executor* blocking_caller() { return current_caller; }

BlockingCallerScope::BlockingCallerScope(const asio::any_io_executor* caller)
    : previous_(std::exchange(current_caller, caller)) {}

BlockingCallerScope::~BlockingCallerScope() { current_caller = previous_; }

std::size_t blocking_thread_count() {
  BlockingPool& pool = blocking_pool();
  std::lock_guard lock(pool.mutex);
  return pool.threads;
}

}  // namespace tolvane::runtime
