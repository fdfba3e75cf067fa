#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "runtime/blocking.h"
#include "runtime/join.h"
#include "runtime/pool.h"
#include "runtime_test_support.h"

namespace tolvane::runtime {
namespace {

// Where each step ran: the work off the runtime, the awaiting coroutine back on its strand.
asio::awaitable<std::string> blocking_step(int value) {
  auto executor = co_await asio::this_coro::executor;
  const Strand* strand = executor.target<Strand>();
  auto work = [value] {
    if (value < 0) throw std::runtime_error("negative");
    return std::string(on_pool_thread() ? "pool" : "blocking") + " " + std::to_string(value);
  };
  std::string text;
  try {
    text = co_await run_blocking(std::move(work));
  } catch (const std::runtime_error& error) {
    text = error.what();
  }
  const bool home = strand != nullptr && strand->running_in_this_thread();
  co_return text + (home ? " then strand" : " then elsewhere");
}

TEST(RuntimeBlocking, RunsOffTheRuntimeAndResumesOnTheCallersStrand) {
  auto joined = []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<asio::awaitable<std::string>> steps;
    for (int value : {1, -1, 2}) steps.push_back(blocking_step(value));
    co_return co_await join_all(std::move(steps));
  };
  EXPECT_EQ(tolvane::testing::run_for(joined()),
            (std::vector<std::string>{"blocking 1 then strand", "negative then strand",
                                      "blocking 2 then strand"}));
  EXPECT_GE(blocking_thread_count(), 1u);
}

// A work that waits until it is released, noting when it has started and when it has ended.
struct HeldWork {
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
};

asio::awaitable<int> await_held(HeldWork held) {
  auto work = [held] {
    held.started->set_value();
    held.released.wait();
    held.ended->set_value();
    return 7;
  };
  co_return co_await run_blocking(std::move(work));
}

// Whether a task ended with operation_aborted.
bool aborted(const std::exception_ptr& ended) {
  try {
    std::rethrow_exception(ended);
  } catch (const asio::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST(RuntimeBlocking, ACancelledWaitEndsAtOnceWhileTheWorkRunsOnToItsEnd) {
  using namespace std::chrono_literals;
  HeldWork held;
  auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
  std::shared_ptr<Task> task =
      spawn(await_held(held), [outcome](Outcome<int> ended) {
        outcome->set_value(ended ? nullptr : ended.error());
      });
  ASSERT_EQ(held.started->get_future().wait_for(20s), std::future_status::ready);

  task->cancel();
  auto ending = outcome->get_future();
  const bool ended_while_held = ending.wait_for(20s) == std::future_status::ready;
  held.release->set_value();
  ASSERT_TRUE(ended_while_held) << "the cancelled wait waited for the work";
  EXPECT_TRUE(aborted(ending.get()));
  // The work was not interrupted: it ends once released, and its value goes nowhere.
  EXPECT_EQ(held.ended->get_future().wait_for(20s), std::future_status::ready);
}

// Holds a blocking thread until released, counted in `busy` once it has it. (A coroutine
// function, not a lambda: a lambda's captures would be gone with the lambda before its
// coroutine has run.)
asio::awaitable<int> hold_thread(std::shared_ptr<std::atomic<std::size_t>> busy,
                                 std::shared_future<void> released) {
  auto work = [busy, released] {
    ++*busy;
    released.wait();
    return 0;
  };
  co_return co_await run_blocking(std::move(work));
}

// Work still queued for a thread (every blocking thread busy) when its task is cancelled never
// starts, nor does work whose stop state was set meanwhile, before any cancellation reached its
// task (a canceller sets that at once and does not wait); the latter's wait ends aborted. Work
// already running goes on to its end.
TEST(RuntimeBlocking, WorkNotStartedWhenItsTaskIsCancelledNeverStarts) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = std::make_shared<std::atomic<std::size_t>>(0);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Task>> holders;
  std::vector<std::future<void>> holders_done;
  for (std::size_t i = 0; i < kMaxBlockingThreads; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    holders_done.push_back(done->get_future());
    holders.push_back(spawn(hold_thread(busy, released), [done](Outcome<int>) { done->set_value(); }));
  }
  for (auto waited = 0ms; busy->load() < kMaxBlockingThreads && waited < 20s; waited += 1ms) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(busy->load(), kMaxBlockingThreads) << "every blocking thread holds a job";

  auto queued = [queued_ran]() -> asio::awaitable<int> {
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    auto work = [queued_ran] {
      queued_ran->store(true);
      return 1;
    };
    co_return co_await run_blocking(std::move(work));
  };
  std::promise<void> queued_done;
  std::shared_ptr<Task> task = spawn(queued(), [&queued_done](Outcome<int>) { queued_done.set_value(); });
  task->cancel();
  ASSERT_EQ(queued_done.get_future().wait_for(20s), std::future_status::ready);

  auto stop = std::make_shared<StopState>();
  auto stopped_ran = std::make_shared<std::atomic<bool>>(false);
  auto stopped = [stop, stopped_ran]() -> asio::awaitable<int> {
    auto work = [stopped_ran] {
      stopped_ran->store(true);
      return 3;
    };
    co_return co_await run_blocking(std::move(work), stop);
  };
  std::promise<std::exception_ptr> stopped_outcome;
  spawn(stopped(), [&stopped_outcome](Outcome<int> ended) {
    stopped_outcome.set_value(ended ? nullptr : ended.error());
  });
  stop->requested = true;

  release.set_value();
  for (auto& done : holders_done) ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::future<std::exception_ptr> stopped_ending = stopped_outcome.get_future();
  ASSERT_EQ(stopped_ending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(aborted(stopped_ending.get())) << "the stopped job's wait ends aborted";
  EXPECT_FALSE(stopped_ran->load());
  // The queued job reaches a thread now, and finds its task gone; the queue is first come, first
  // served, so a job submitted after it running means it was taken.
  auto after = []() -> asio::awaitable<int> {
    auto work = [] { return 2; };
    co_return co_await run_blocking(std::move(work));
  };
  EXPECT_EQ(tolvane::testing::run_for(after()), 2);
  EXPECT_FALSE(queued_ran->load());
}

// What the blocking threads registered for their retirement, and what of it has run.
struct Retirements {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> registered;
  std::multiset<std::thread::id> released;
};

Retirements retirements;

void note_retirement() {
  // Takes the pool's lock: run under it, the release would never be noted.
  (void)blocking_thread_count();
  std::lock_guard lock(retirements.mutex);
  retirements.released.insert(std::this_thread::get_id());
  retirements.changed.notify_all();
}

// A job that registers note_retirement on its thread, the first time it runs there, and holds
// its thread until released. True when registering worked on the blocking thread and was refused
// on the task's.
asio::awaitable<bool> registering_job(std::shared_future<void> released) {
  const bool refused_off_pool = !at_blocking_thread_retirement(&note_retirement);
  auto work = [released] {
    thread_local bool registered = false;
    const bool on_thread = on_blocking_thread();
    if (!registered) {
      registered = at_blocking_thread_retirement(&note_retirement);
      std::lock_guard lock(retirements.mutex);
      retirements.registered.insert(std::this_thread::get_id());
      retirements.changed.notify_all();
    }
    released.wait();
    return on_thread && registered;
  };
  const bool registered = co_await run_blocking(std::move(work));
  co_return refused_off_pool && registered;
}

// Each blocking thread that did a job registers once what it releases as it retires; a thread
// of any other kind cannot. Every thread retires once idle (here at once, on the test's word),
// runs what it registered exactly once, without the pool's lock, and the pool makes new
// threads after.
TEST(RuntimeBlocking, ARetiringThreadReleasesWhatItKept) {
  using namespace std::chrono_literals;
  constexpr std::size_t kThreads = 8;
  {
    // A repeat of the test starts afresh: the threads noted before have all retired, and their
    // ids may have gone to new threads.
    std::lock_guard lock(retirements.mutex);
    retirements.registered.clear();
    retirements.released.clear();
  }
  EXPECT_FALSE(on_blocking_thread());
  EXPECT_FALSE(at_blocking_thread_retirement(&note_retirement));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<bool>> done;
  for (std::size_t i = 0; i < kThreads; ++i) {
    auto outcome = std::make_shared<std::promise<bool>>();
    done.push_back(outcome->get_future());
    spawn(registering_job(released),
          [outcome](Outcome<bool> ended) { outcome->set_value(ended && *ended); });
  }
  {
    std::unique_lock lock(retirements.mutex);
    const bool all_in = retirements.changed.wait_for(
        lock, 20s, [] { return retirements.registered.size() == kThreads; });
    lock.unlock();
    release.set_value();
    ASSERT_TRUE(all_in) << "every job held a thread of its own at once";
  }
  for (auto& ended : done) {
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ended.get()) << "registered from the blocking thread only";
  }

  // Threads of earlier tests in the same process may still be about to go idle.
  const std::size_t threads = blocking_thread_count();
  retire_blocking_threads_when_idle(true);
  {
    std::unique_lock lock(retirements.mutex);
    ASSERT_TRUE(retirements.changed.wait_for(lock, 20s, [] {
      return retirements.released.size() >= retirements.registered.size();
    }));
    EXPECT_EQ(retirements.released,
              std::multiset<std::thread::id>(retirements.registered.begin(),
                                             retirements.registered.end()));
  }
  EXPECT_LE(blocking_thread_count() + kThreads, threads) << "every retired thread is gone";
  retire_blocking_threads_when_idle(false);

  auto after = []() -> asio::awaitable<int> {
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    auto work = [] { return 4; };
    co_return co_await run_blocking(std::move(work));
  };
  EXPECT_EQ(tolvane::testing::run_for(after()), 4);
  EXPECT_GE(blocking_thread_count(), 1u);
}

// Where a waited-for call runs. Asked from a blocking thread (a workflow's evaluation calling a
// tool), it runs right there, for the caller it names: it holds no second thread. A thread that
// runs one itself, when the pool had none to spare, is a blocking thread from then on: it keeps
// what it registers, and releases it once, as the thread ends.
TEST(RuntimeBlocking, AWaitedCallRunsWhereABlockingThreadAsksAndAThreadThatServesItselfReleases) {
  const asio::any_io_executor caller(make_strand());
  auto asked = [&caller] {
    const std::thread::id asking = std::this_thread::get_id();
    auto call = [asking, &caller] {
      return std::this_thread::get_id() == asking && blocking_caller() != nullptr &&
             *blocking_caller() == caller;
    };
    return call_blocking(std::move(call), caller);
  };
  auto from_blocking = [&asked]() -> asio::awaitable<bool> {
    co_return co_await run_blocking(asked);
  };
  EXPECT_TRUE(tolvane::testing::run_for(from_blocking())) << "ran on the asking thread";

  {
    std::lock_guard lock(retirements.mutex);
    retirements.registered.clear();
    retirements.released.clear();
  }
  std::thread::id served;
  bool registered = false;
  std::thread([&served, &registered] {
    served = std::this_thread::get_id();
    detail::serve_as_blocking_thread();
    registered = on_blocking_thread() && at_blocking_thread_retirement(&note_retirement);
  }).join();
  EXPECT_TRUE(registered);
  std::lock_guard lock(retirements.mutex);
  EXPECT_EQ(retirements.released, std::multiset<std::thread::id>{served});
}

}  // namespace
}  // namespace tolvane::runtime
