#pragma once
// Runs an awaitable as a runtime task from a test thread, with a deadline: a deadlock fails the
// test instead of hanging it. Past the deadline the task is cancelled; a task that does not even
// finish after cancellation aborts the test binary (its frame may still refer to the test's
// stack, so returning would be unsafe).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/task.h"

namespace tolvane::testing {

inline constexpr std::chrono::seconds kAsyncTestDeadline{20};

template <class T>
T run_for(asio::awaitable<T> work, std::chrono::seconds deadline = kAsyncTestDeadline) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto task = runtime::spawn(std::move(work), [&promise](runtime::Outcome<T> outcome) {
    if (!outcome) {
      promise.set_exception(outcome.error());
    } else if constexpr (std::is_void_v<T>) {
      promise.set_value();
    } else {
      promise.set_value(std::move(*outcome));
    }
  });
  if (future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "async test did not finish within " << deadline.count() << " s";
    task->cancel();
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fprintf(stderr, "async test is stuck even after cancellation; aborting\n");
      std::abort();
    }
  }
  return future.get();
}

}  // namespace tolvane::testing
