#pragma once
// A task: one coroutine co_spawned on a strand of its own, with a cancellation signal that the
// owner of the task may emit from any thread.
//
//   auto task = runtime::spawn(engine_run(...), [](runtime::Outcome<Result<Json>> outcome) {
//     ... runs on the task's strand when the coroutine has finished ...
//   });
//   task->cancel();  // e.g. when the awaiting side gave up
//
// The completion callback receives an Outcome: the coroutine's value, or the exception that
// escaped it. Cancellation is terminal: the operation the coroutine is suspended in completes
// with operation_aborted, and every later co_await of an asynchronous operation throws it, so a
// cancelled task unwinds and still reports completion. The runtime's operations also throw it
// when their completion was already on its way as the cancellation came (`throw_if_cancelled`),
// so once the cancellation has reached the task none of the coroutine's code runs again.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "runtime/pool.h"

namespace tolvane::runtime {

// What a finished coroutine left: its value, or the exception that escaped it.
template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

namespace detail {
// Asio hands a spawned coroutine's value to its handler and, when an exception escaped, a
// default-constructed one; an optional lifts that requirement from T.
template <class T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

class Task : public std::enable_shared_from_this<Task> {
 public:
  explicit Task(Strand strand) : strand_(std::move(strand)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Requests terminal cancellation. Safe from any thread and any number of times; the signal is
  // emitted on the task's strand, where the coroutine runs, and `on_strand` runs there right
  // after it (e.g. to let go of what the coroutine holds for others).
  void cancel(std::function<void()> on_strand = {});

  const Strand& strand() const { return strand_; }

 private:
  template <class T, class OnDone>
  friend std::shared_ptr<Task> spawn(asio::awaitable<T> work, OnDone on_done);

  Strand strand_;
  asio::cancellation_signal signal_;
};

// For an operation that resumes its coroutine: throws operation_aborted when the coroutine's
// task was cancelled, also when the operation's own completion came first. A completion already
// queued when the cancellation came must not run the coroutine on.
//   runtime::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
void throw_if_cancelled(const asio::cancellation_state& state);

template <class T, class OnDone>
std::shared_ptr<Task> spawn(asio::awaitable<T> work, OnDone on_done) {
  auto task = std::make_shared<Task>(make_strand());
  // The completion handler keeps the task, and so its signal, alive. The signal must outlive the
  // whole spawned operation, including the unwinding of its frames after the handler ran, so
  // the last reference is dropped by a later handler on the strand.
  const auto keep_until_unwound = [](std::shared_ptr<Task>& task) {
    Strand strand = task->strand_;
    asio::post(strand, [task = std::move(task)] {});
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(task->strand_, std::move(work),
                   asio::bind_cancellation_slot(
                       task->signal_.slot(),
                       [task, on_done = std::move(on_done),
                        keep_until_unwound](std::exception_ptr error) mutable {
                         keep_until_unwound(task);
                         if (error) {
                           on_done(Outcome<void>(std::unexpect, error));
                         } else {
                           on_done(Outcome<void>());
                         }
                       }));
  } else {
    asio::co_spawn(task->strand_, detail::into_optional(std::move(work)),
                   asio::bind_cancellation_slot(
                       task->signal_.slot(),
                       [task, on_done = std::move(on_done), keep_until_unwound](
                           std::exception_ptr error, std::optional<T> value) mutable {
                         keep_until_unwound(task);
                         if (error) {
                           on_done(Outcome<T>(std::unexpect, error));
                         } else {
                           on_done(Outcome<T>(std::move(*value)));
                         }
                       }));
  }
  return task;
}

}  // namespace tolvane::runtime
