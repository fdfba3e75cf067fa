#pragma once
// Blocking work away from the runtime's workers: synchronous host calls (tool functions) and
// workflow evaluation may take seconds, and a runtime worker that waits for them stalls every
// task queued behind it. They run on a separate process-wide pool instead: its threads are made
// on demand up to a bound, and a thread idle for a while retires.
//
//   Json value = co_await runtime::run_blocking([&] { return tool.call(arguments); });
//
// The awaiting coroutine is suspended meanwhile and resumes on its own executor (a task's
// strand), never on the blocking thread. The work cannot be interrupted: a cancelled task still
// waits for the step in progress. An exception that escapes the work is rethrown in the awaiting
// coroutine.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/forced_unwind.h"

namespace tolvane::runtime {

// The most threads the blocking pool runs at once; more jobs wait in its queue.
inline constexpr std::size_t kMaxBlockingThreads = 512;

// One unit of blocking work. `run` throws nothing but the unwinding of a thread being ended.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

// Queues the job for a blocking thread, starting one when none is idle and the bound allows.
// When no thread exists and none can be started, the job runs on the calling thread.
void submit_blocking(std::unique_ptr<BlockingJob> job);

// How many blocking threads exist now (for tests and benchmarks).
std::size_t blocking_thread_count();

namespace detail {

template <class F, class Handler>
class BlockingCall final : public BlockingJob {
 public:
  using Value = std::invoke_result_t<F&>;

  BlockingCall(F work, Handler handler) : work_(std::move(work)), handler_(std::move(handler)) {}

  void run() override {
    std::optional<Value> value;
    std::exception_ptr error;
    try {
      value.emplace(work_());
    } catch (...) {
      TOLVANE_PASS_FORCED_UNWIND;
      error = std::current_exception();
    }
    // Resume the awaiting coroutine on its own executor.
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  }

 private:
  F work_;
  Handler handler_;
};

}  // namespace detail

// Runs `work()` on a blocking thread and yields its value.
template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using Value = std::invoke_result_t<F&>;
  // Named, not a temporary: GCC 12 destroys a closure that is a temporary of a co_await
  // expression twice.
  auto initiation = [&work](auto handler) {
    using Call = detail::BlockingCall<F, decltype(handler)>;
    submit_blocking(std::make_unique<Call>(std::move(work), std::move(handler)));
  };
  std::optional<Value> value =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<Value>)>(
          initiation, asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace tolvane::runtime
