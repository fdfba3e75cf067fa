#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tolvane::runtime
