/*
 * Exercises the task runtime's coroutine helpers through run_for, which spawns each awaitable as a
 * task and fails the test past a deadline. join_all must keep its children's results in call
 * order, however they finish. Its error and cancellation must reach the caller only after every
 * child has ended. A cancel must run its callback on the task's strand and leave the coroutine's
 * remaining code unrun. block_on must serve plain threads and refuse pool threads. Unbuffered
 * channels act as gates, letting a test choose the order in which children finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/block.h"
#include "runtime/blocking.h"
#include "runtime/join.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace tolvane::runtime {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::run_for;
using Gate = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
// A completion token that hands back the error code and value as a tuple instead of throwing, so a
// failed receive becomes an error code that wait_at_gate can map to -1.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<int> wait_at_gate(std::shared_ptr<Gate> gate) {
  auto [error, value] = co_await gate->async_receive(kAsTuple);
  // Any receive error, such as a closed or cancelled channel, yields -1, which would show up in
  // the joined results as a mismatch.
  co_return error ? -1 : value;
}

// Sends index * 10 through each gate in the given order. With gates of capacity 0 a send completes
// only when its receiver takes it, so for the order {2, 0, 3, 1} the child at gate 2 gets 20 and
// finishes first.
asio::awaitable<int> open_gates(std::vector<std::shared_ptr<Gate>> gates, std::vector<int> order) {
  for (int index : order) co_await gates[index]->async_send(asio::error_code{}, index * 10, kAsTuple);
  co_return 0;
}

// The children finish in the order the gates open, never in the order they were given.
TEST(RuntimeJoinAll, ResultsKeepTheOrderOfTheCalls) {
  struct Row {
    const char* name;
    std::vector<int> opening_order;
  };
  const Row rows[] = {
      {"one", {0}},
      {"forward", {0, 1, 2}},
      {"reverse", {3, 2, 1, 0}},
      {"mixed", {2, 0, 3, 1}},
  };
  for (const Row& row : rows) {
    // Captures the row by reference; run_for returns before the next iteration, so the row
    // outlives the coroutine.
    auto work = [&]() -> asio::awaitable<std::vector<int>> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<std::shared_ptr<Gate>> gates;
      std::vector<asio::awaitable<int>> calls;
      for (std::size_t i = 0; i < row.opening_order.size(); ++i) {
        // Capacity 0 makes the channel unbuffered, so every value passes directly from open_gates
        // to one waiting child.
        gates.push_back(std::make_shared<Gate>(executor, 0));
        calls.push_back(wait_at_gate(gates.back()));
      }
      // The opener joins as the last call, so its 0 is always the last result, and it can only
      // send because the waiters run beside it in the same join.
      calls.push_back(open_gates(gates, row.opening_order));
      co_return co_await join_all(std::move(calls));
    };
    std::vector<int> expected;
    // For "reverse" this builds {0, 10, 20, 30, 0}: gate i always carries i * 10, so the order of
    // opening must not change the vector.
    for (std::size_t i = 0; i < row.opening_order.size(); ++i) expected.push_back(int(i) * 10);
    expected.push_back(0);
    EXPECT_EQ(run_for(work()), expected) << row.name;
  }
}

TEST(RuntimeJoinAll, EmptyListGivesNoResults) {
  auto work = []() -> asio::awaitable<std::size_t> {
    std::vector<asio::awaitable<int>> none;
    // A join of nothing completes with an empty result vector rather than failing.
    co_return (co_await join_all(std::move(none))).size();
  };
  EXPECT_EQ(run_for(work()), 0u);
}

asio::awaitable<int> throw_after_sleep() {
  // The zero-length sleep makes the child suspend once before throwing, so the failure comes from
  // a resumed child rather than from the join's first pass.
  co_await sleep_for(0ms);
  throw std::runtime_error("child failed");
}

asio::awaitable<int> return_value(int value) { co_return value; }

TEST(RuntimeJoinAll, ChildExceptionReachesTheCallerAfterAllFinished) {
  auto work = []() -> asio::awaitable<std::string> {
    std::vector<asio::awaitable<int>> calls;
    calls.push_back(return_value(1));
    calls.push_back(throw_after_sleep());
    calls.push_back(return_value(3));
    try {
      co_await join_all(std::move(calls));
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_for(work()), "child failed");
}

// sleep_for yields true when the time elapsed and false when the sleep was cancelled, as the sleep
// row and SleepThatIsNotCancelledElapses expect.
asio::awaitable<bool> sleep_long() { co_return co_await sleep_for(1h); }

// A cancelled task cancels what it waits in; a join forwards the cancellation to every child and
// resumes only when all of them have finished, then fails as cancelled: the caller goes no
// further than the join.
TEST(RuntimeTask, CancellationReachesSleepsAndJoinedChildren) {
  struct Row {
    const char* name;
    std::size_t children;  // 0: a plain sleep, no join
  };
  const Row rows[] = {{"sleep", 0}, {"join of one", 1}, {"join of three", 3}};
  for (const Row& row : rows) {
    // Each child bumps this after its sleep ends, so a count equal to the number of children shows
    // every child finished before the join reported cancellation.
    auto finished = std::make_shared<std::atomic<std::size_t>>(0);
    auto child = [](std::shared_ptr<std::atomic<std::size_t>> count) -> asio::awaitable<bool> {
      const bool slept = co_await sleep_long();
      ++*count;
      co_return slept;
    };
    auto work = [&child](std::size_t children,
                         std::shared_ptr<std::atomic<std::size_t>> count)
        -> asio::awaitable<std::vector<bool>> {
      if (children == 0) {
        const bool slept = co_await sleep_long();
        co_return std::vector<bool>{slept};
      }
      std::vector<asio::awaitable<bool>> calls;
      for (std::size_t i = 0; i < children; ++i) calls.push_back(child(count));
      co_return co_await join_all(std::move(calls));
    };
    std::promise<std::vector<bool>> done;
    auto task = spawn(work(row.children, finished), [&done](Outcome<std::vector<bool>> outcome) {
      if (!outcome) {
        done.set_exception(outcome.error());
      } else {
        done.set_value(std::move(*outcome));
      }
    });
    // Cancelled right after spawn, with no wait for the coroutine to reach its sleep; the cancel
    // must still reach whatever it then waits in.
    task->cancel();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << row.name;
    if (row.children == 0) {
      // A plain cancelled sleep does not throw: it returns false, and the coroutine completes
      // normally with that value.
      EXPECT_EQ(future.get(), std::vector<bool>{false}) << row.name;
      continue;
    }
    // A join fails as cancelled even though each child returned false normally, so the caller
    // never sees the children's values.
    EXPECT_THROW(future.get(), asio::system_error) << row.name;
    EXPECT_EQ(finished->load(), row.children) << row.name;
  }
}

// A cancel reaches the coroutine on its strand: what it asked to run there runs once the strand
// is free (at once for a coroutine that waits, after the work that holds the strand otherwise),
// and no code of the coroutine runs again, though the work it waited for ends afterwards.
TEST(RuntimeTask, CancelLeavesNothingOfTheCoroutineToRun) {
  for (const bool busy : {false, true}) {
    const char* name = busy ? "strand busy" : "coroutine waiting";
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto after_wait = std::make_shared<std::atomic<bool>>(false);
    // began is taken by reference; the promise lives in the loop body until done is ready, which
    // is after the blocking work has signalled it.
    auto work = [](std::promise<void>& began, std::shared_future<void> go_on,
                   std::shared_ptr<std::atomic<bool>> went_on) -> asio::awaitable<int> {
      // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
      auto wait_for_go = [&began, go_on] {
        began.set_value();
        go_on.wait();
        return 1;
      };
      const int value = co_await run_blocking(std::move(wait_for_go));
      went_on->store(true);
      co_return value;
    };
    std::promise<Outcome<int>> done;
    auto task = spawn(work(started, released, after_wait),
                      [&done](Outcome<int> outcome) { done.set_value(std::move(outcome)); });
    started.get_future().wait();
    std::promise<void> unblock;
    if (busy) {
      // A job posted to the task's own strand that blocks until unblock keeps the strand busy, so
      // anything the cancel needs to run there must wait behind it.
      asio::post(task->strand(), [held = unblock.get_future().share()] { held.wait(); });
    }
    std::promise<void> reached;
    // The callback runs on the task's strand, so its timing shows when the cancel reached the
    // coroutine.
    task->cancel([&reached] { reached.set_value(); });
    auto on_strand = reached.get_future();
    // With the strand held, the callback must not have run after 50 ms; with the coroutine just
    // waiting, it must run promptly.
    EXPECT_EQ(on_strand.wait_for(busy ? 50ms : 20s),
              busy ? std::future_status::timeout : std::future_status::ready)
        << name;
    if (busy) unblock.set_value();
    ASSERT_EQ(on_strand.wait_for(20s), std::future_status::ready) << name;
    // The blocking work is released only after the cancel landed; it then ends, but its value must
    // not resume the coroutine.
    release.set_value();
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << name;
    EXPECT_FALSE(finished.get().has_value()) << name;
    // went_on stays false: the line after the awaited work never ran, and the task's outcome is an
    // error rather than 1.
    EXPECT_FALSE(after_wait->load()) << name;
  }
}

TEST(RuntimeTask, SleepThatIsNotCancelledElapses) {
  // An uncancelled 1 ms sleep completes with true.
  EXPECT_TRUE(run_for(sleep_for(1ms)));
}

asio::awaitable<std::string> greet(std::string name) {
  // The zero-length sleep makes greet suspend once, so block_on must drive a real wait and not
  // just a coroutine that finishes at once.
  co_await sleep_for(0ms);
  co_return "hello " + name;
}

asio::awaitable<std::string> fail() {
  co_await sleep_for(0ms);
  throw std::runtime_error("broken");
}

TEST(RuntimeBlockOn, RunsFromPlainThreadsAndRefusesPoolThreads) {
  using Outcome = std::expected<std::string, std::string>;
  // block_on returns the coroutine's value, or the exception's message as the error: fail() yields
  // the error text "broken".
  EXPECT_EQ(block_on(greet("thread")), Outcome("hello thread"));
  EXPECT_EQ(block_on(fail()), Outcome(std::unexpect, "broken"));

  // From inside a task, a blocking wait would take a pool thread away from the pool.
  auto nested = []() -> asio::awaitable<std::string> {
    // Called from inside a task, block_on does not wait; it returns kBlockOnPoolThread as its
    // error, which the coroutine passes on as its result.
    auto result = block_on(greet("pool"));
    co_return result ? *result : result.error();
  };
  EXPECT_EQ(run_for(nested()), kBlockOnPoolThread);
}

}  // namespace
}  // namespace tolvane::runtime
