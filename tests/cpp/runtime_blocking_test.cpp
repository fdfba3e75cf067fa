#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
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
  bool aborted = false;
  try {
    std::rethrow_exception(ending.get());
  } catch (const asio::system_error& error) {
    aborted = error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  EXPECT_TRUE(aborted);
  // The work was not interrupted: it ends once released, and its value goes nowhere.
  EXPECT_EQ(held.ended->get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvane::runtime
