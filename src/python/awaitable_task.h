#pragma once
// Native work as a Python awaitable (`start_task`): under the interpreter lock the running loop
// is looked up (its RuntimeError propagates and nothing starts), a future of that loop is created
// and the caller's context variables are copied; the work is spawned as a task and the future
// returned. Cancelling the future cancels the task. The task's outcome is handed back with
// `loop.call_soon_threadsafe(..., context=ctx)` and set only if the future is not done yet; a
// closed loop drops it.
#include <Python.h>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "python/pyref.h"
#include "python/task_locals.h"
#include "runtime/task.h"

namespace tolvane::python {

// How a task failed: its text, raised as a RuntimeError, or as a ValueError when the input it
// was given cannot be taken.
struct TaskError {
  TaskError(std::string text, bool input_refused = false)  // NOLINT: implicit on purpose
      : message(std::move(text)), invalid_input(input_refused) {}
  std::string message;
  bool invalid_input;
};

// What the cancel of a task's awaitable does besides stopping the task.
struct CancelHooks {
  // Runs on the task's strand once the cancellation has reached it (e.g. to let go of what the
  // task holds for others) or, when a Python call of the task is running, at once on the
  // cancelling thread: that call comes out only through the interpreter lock, which the
  // canceller holds, its answer goes nowhere, and the task goes no further.
  std::function<void()> release;
  // Runs at once on the cancelling thread when `release` waits for the strand (e.g. to tell
  // those who would wait for the release that it comes).
  std::function<void()> releasing;
};

namespace detail {

// The awaitable being built: its loop, future and copied context.
struct PendingAwaitable {
  PyRef loop;
  PyRef future;
  PyRef context;
  PyRef owner;  // the object the task works for, alive until the outcome is delivered
};

// Under the interpreter lock: the running loop, a new future and the copied context; nothing
// (with the Python error set) when no loop runs in this thread.
std::optional<PendingAwaitable> begin_awaitable();

// Under the interpreter lock: cancelling the future cancels the task (see start_task).
bool watch_cancellation(PyObject* future, std::shared_ptr<runtime::Task> task,
                        std::shared_ptr<TaskCancel> cancel, CancelHooks hooks);

// On the task's thread, without the interpreter lock. `make_value` runs under the lock and gives
// a new reference to the result, or null with the Python error set (which then rejects the
// future with that error).
enum class Delivery { Value, Error, InvalidInput, Failure };
void deliver(PendingAwaitable& pending, Delivery kind, std::string error,
             PyObject* (*make_value)(void*), void* state);

std::string describe_exception(const std::exception_ptr& error);

}  // namespace detail

// Starts `work` as a task and returns a new reference to the future it settles, or null with the
// Python error set (nothing started). The task keeps `owner` (the object whose method started
// it) alive until its outcome is delivered: the object's callables, which the collector would
// otherwise free with it, serve the task meanwhile. Called under the interpreter lock. `to_python` turns the
// value into a new reference (or null with the error set) under the lock at delivery. `cancel`
// is the task's stop state, made here when not given (a task whose work watches it itself).
//
// Cancelling the future never waits for the task's thread: it sets the stop state, which every
// Python call of the task looks at first (none starts from then on), and the cancellation goes
// to the task's strand, where it ends the task at its next suspension; nothing of the task
// comes after that. `hooks.release` runs there, or at once when a Python call of the task is
// running (see CancelHooks): that call may be waiting for the very loop that cancels, so it is
// not waited for, its answer is dropped, and the task goes no further.
template <class T, class ToPython>
PyObject* start_task(PyObject* owner, asio::awaitable<std::expected<T, TaskError>> work,
                     ToPython to_python, CancelHooks hooks = {},
                     std::shared_ptr<TaskCancel> cancel = nullptr) {
  std::optional<detail::PendingAwaitable> begun = detail::begin_awaitable();
  if (!begun) return nullptr;
  begun->owner = PyRef::borrow(owner);
  if (!cancel) cancel = std::make_shared<TaskCancel>();
  auto locals =
      std::make_shared<TaskLocals>(TaskLocals{begun->loop.copy(), begun->context.copy(), cancel});
  PyRef future = begun->future.copy();
  auto pending = std::make_shared<detail::PendingAwaitable>(std::move(*begun));
  auto on_done = [pending, to_python](runtime::Outcome<std::expected<T, TaskError>> outcome) {
    using detail::Delivery;
    if (!outcome) {
      detail::deliver(*pending, Delivery::Failure, detail::describe_exception(outcome.error()),
                      nullptr, nullptr);
    } else if (!*outcome) {
      TaskError& error = outcome->error();
      detail::deliver(*pending, error.invalid_input ? Delivery::InvalidInput : Delivery::Error,
                      std::move(error.message), nullptr, nullptr);
    } else {
      T& value = **outcome;
      struct State {
        T* value;
        ToPython convert;
      } state{&value, to_python};
      detail::deliver(
          *pending, Delivery::Value, {},
          [](void* raw) -> PyObject* {
            auto* s = static_cast<State*>(raw);
            return s->convert(*s->value);
          },
          &state);
    }
  };
  std::shared_ptr<runtime::Task> task =
      runtime::spawn(detail::with_locals(std::move(locals), std::move(work)), std::move(on_done));
  if (!detail::watch_cancellation(future.get(), task, std::move(cancel), std::move(hooks))) {
    task->cancel();
    return nullptr;
  }
  return future.release();
}

}  // namespace tolvane::python
