#include "runtime/blocking.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/fork.h"

namespace tolvane::runtime {
namespace {

// A thread with nothing to do for this long ends.
constexpr std::chrono::seconds kIdleRetirement{30};

// An idle thread, waiting on a wake-up of its own: a job wakes exactly the thread it is handed
// to, and no thread wakes to find that another took its job.
struct Idler {
  std::mutex mutex;
  std::condition_variable woken;
  std::unique_ptr<BlockingJob> job;  // handed over under `mutex`
  bool retire = false;               // told to retire now, under `mutex`
};

struct BlockingPool {
  std::mutex mutex;
  std::deque<std::unique_ptr<BlockingJob>> queue;  // jobs that found every thread busy
  // The idle threads, the one idle last at the back: it takes the next job, and those at the
  // front, left alone, reach their retirement.
  std::vector<std::shared_ptr<Idler>> idle;
  std::size_t threads = 0;
  bool retire_when_idle = false;  // for tests
};

// Deliberately leaked, like the runtime's pool: detached threads may still wait on it while the
// process exits. A forked child gets an empty pool, which makes threads of its own: the parent's
// lock may have been held at the fork by one of its threads, and its queued work belongs to the
// parent's tasks.
BlockingPool* current_blocking_pool = new BlockingPool;
[[maybe_unused]] const bool blocking_pool_renewed =
    (renew_in_child([] { current_blocking_pool = new BlockingPool; }), true);

BlockingPool& blocking_pool() { return *current_blocking_pool; }

// What the calling thread is to the pool. One object, so that the list of what the thread
// releases is still there when a thread that ran a call itself releases it at its end.
struct ThreadRole {
  bool blocking = false;
  bool serving_itself = false;     // not a pool thread: it ran a waited-for call itself
  std::uint64_t generation = 0;    // the process it became a blocking thread in
  std::vector<void (*)()> at_retirement;

  bool current() const { return blocking && generation == fork_generation(); }

  void retire() {
    std::vector<void (*)()> releases = std::move(at_retirement);
    for (auto release = releases.rbegin(); release != releases.rend(); ++release) (*release)();
  }

  ~ThreadRole() {
    // A pool thread releases what it kept as it retires, in serve().
    if (serving_itself && current()) retire();
  }
};

thread_local ThreadRole role;

void hand(Idler& idler, std::unique_ptr<BlockingJob> job) {
  {
    std::lock_guard own(idler.mutex);
    idler.job = std::move(job);
  }
  idler.woken.notify_one();
}

// The thread's next job: the oldest queued one, else one handed to it once idle. Null when the
// thread is to retire.
std::unique_ptr<BlockingJob> next_job(BlockingPool& pool, const std::shared_ptr<Idler>& idler) {
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.queue.empty()) {
      std::unique_ptr<BlockingJob> job = std::move(pool.queue.front());
      pool.queue.pop_front();
      return job;
    }
    if (pool.retire_when_idle) {
      --pool.threads;
      return nullptr;
    }
    pool.idle.push_back(idler);
  }
  std::unique_lock own(idler->mutex);
  const auto handed = [&idler] { return idler->job || idler->retire; };
  if (!idler->woken.wait_for(own, kIdleRetirement, handed)) {
    own.unlock();
    {
      std::lock_guard lock(pool.mutex);
      auto place = std::find(pool.idle.begin(), pool.idle.end(), idler);
      if (place != pool.idle.end()) {
        pool.idle.erase(place);
        --pool.threads;
        return nullptr;
      }
    }
    // A submitter took this thread off the stack as its time ran out: its job is on the way.
    own.lock();
    idler->woken.wait(own, handed);
  }
  return std::move(idler->job);  // null when told to retire
}

void serve(BlockingPool& pool, std::unique_ptr<BlockingJob> job) {
  role.blocking = true;
  role.generation = fork_generation();
  auto idler = std::make_shared<Idler>();
  while (job) {
    job->run();
    if (job->made_before_fork()) {
      // The work forked and this is the child: the job and the pool are the parent's (their
      // destructors could wait for its threads), and what the thread kept is the child's
      // interpreter's now. The thread ends here, and with it the child, unless it has others.
      (void)job.release();
      return;
    }
    job.reset();
    job = next_job(pool, idler);
  }
  role.retire();
}

// Hands the job to the thread idle last, or to a new thread when none is idle and the bound
// allows. Yields the job back when neither could be had; with `may_queue`, a job that finds
// every thread busy at the bound is queued instead.
std::unique_ptr<BlockingJob> hand_to_thread(BlockingPool& pool, std::unique_ptr<BlockingJob> job,
                                            bool may_queue) {
  std::shared_ptr<Idler> idler;
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      idler = std::move(pool.idle.back());
      pool.idle.pop_back();
    } else if (pool.threads >= kMaxBlockingThreads) {
      if (!may_queue) return job;
      pool.queue.push_back(std::move(job));
      return nullptr;
    } else {
      // Reserved now and started after the lock, so that callers do not wait for each other's
      // thread creation.
      ++pool.threads;
    }
  }
  if (idler) {
    hand(*idler, std::move(job));
    return nullptr;
  }
  try {
    // The new thread owns the job from its start; a thread that cannot be made leaves it here.
    // (It may have run and freed the job before release() gives it up: release reads nothing.)
    BlockingJob* first = job.get();
    std::thread([&pool, first] { serve(pool, std::unique_ptr<BlockingJob>(first)); }).detach();
    (void)job.release();
    return nullptr;
  } catch (...) {
    // No new thread.
  }
  std::lock_guard lock(pool.mutex);
  --pool.threads;
  return job;
}

}  // namespace

std::unique_ptr<BlockingJob> submit_blocking_unqueued(std::unique_ptr<BlockingJob> job) {
  return hand_to_thread(blocking_pool(), std::move(job), false);
}

void submit_blocking(std::unique_ptr<BlockingJob> job) {
  BlockingPool& pool = blocking_pool();
  job = hand_to_thread(pool, std::move(job), true);
  if (!job) return;
  // No new thread: an existing one will get to the job in time.
  std::unique_lock lock(pool.mutex);
  if (!pool.idle.empty()) {
    std::shared_ptr<Idler> idler = std::move(pool.idle.back());
    pool.idle.pop_back();
    lock.unlock();
    hand(*idler, std::move(job));
    return;
  }
  pool.queue.push_back(std::move(job));
  // A busy thread looks at the queue before it goes idle.
  if (pool.threads > 0) return;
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
thread_local std::uint64_t current_caller_generation = 0;  // the process the caller is in
}  // namespace

const asio::any_io_executor* blocking_caller() {
  return current_caller_generation == fork_generation() ? current_caller : nullptr;
}

BlockingCallerScope::BlockingCallerScope(const asio::any_io_executor* caller)
    : previous_(std::exchange(current_caller, caller)),
      previous_generation_(std::exchange(current_caller_generation, fork_generation())) {}

BlockingCallerScope::~BlockingCallerScope() {
  current_caller = previous_;
  current_caller_generation = previous_generation_;
}

namespace detail {

void serve_as_blocking_thread() {
  if (role.current()) return;
  role.blocking = true;
  role.serving_itself = true;
  role.generation = fork_generation();
  role.at_retirement.clear();  // what a blocking thread of the parent's kept is not this one's
}

}  // namespace detail

std::size_t blocking_thread_count() {
  BlockingPool& pool = blocking_pool();
  std::lock_guard lock(pool.mutex);
  return pool.threads;
}

bool on_blocking_thread() { return role.current(); }

bool at_blocking_thread_retirement(void (*release)()) {
  if (!role.current()) return false;
  role.at_retirement.push_back(release);
  return true;
}

void retire_blocking_threads_when_idle(bool retire) {
  BlockingPool& pool = blocking_pool();
  std::lock_guard lock(pool.mutex);
  pool.retire_when_idle = retire;
  if (!retire) return;
  for (const std::shared_ptr<Idler>& idler : pool.idle) {
    {
      std::lock_guard own(idler->mutex);
      idler->retire = true;
    }
    idler->woken.notify_one();
    --pool.threads;
  }
  pool.idle.clear();
}

}  // namespace tolvane::runtime
