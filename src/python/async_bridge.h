#pragma once
// The glue between asyncio and the runtime, both ways.
//
// Native work as a Python awaitable (`start_task`): under the interpreter lock the running loop
// is looked up (its RuntimeError propagates and nothing starts), a future of that loop is created
// and the caller's context variables are copied; the work is spawned as a task and the future
// returned. Cancelling the future cancels the task. The task's outcome is handed back with
// `loop.call_soon_threadsafe(..., context=ctx)` and set only if the future is not done yet; a
// closed loop drops it.
//
// A Python callback's answer from native code (`await_python_call`): the callable is called
// under the interpreter lock, off the runtime's workers when it may block; a plain value is the
// answer itself, an awaitable is handed to the task's loop, run there in the task's copy of the
// context, and the coroutine waits without the lock until it has finished. A callback's failure
// is reported to the loop, as asyncio reports a failed callback, and counts as no answer.
#include <Python.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "python/holdings.h"
#include "python/pyref.h"
#include "runtime/stop.h"
#include "runtime/task.h"

namespace tolvane::python {

// Compiles the Python side of the glue. Called once by the module's execution, under the
// interpreter lock; a failure leaves the Python error set and returns false.
bool init_async_bridge();

// How a task failed: its text, raised as a RuntimeError, or as a ValueError when the input it
// was given cannot be taken.
struct TaskError {
  TaskError(std::string text, bool input_refused = false)  // NOLINT: implicit on purpose
      : message(std::move(text)), invalid_input(input_refused) {}
  std::string message;
  bool invalid_input;
};

// What the cancellation of a task's awaitable has to know of the task's calls into Python:
// `requested` is set when the awaitable is cancelled, and `host_calls` counts the task's Python
// calls running now (on its strand, or on a blocking thread working for it), changed and read
// under the interpreter lock.
using TaskCancel = runtime::StopState;

// A Python call of a task, counted among the task's host calls while it runs (see TaskCancel).
// Made and destroyed under the interpreter lock.
class HostCall {
 public:
  explicit HostCall(TaskCancel* cancel) : cancel_(cancel) {
    if (cancel_ != nullptr) ++cancel_->host_calls;
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  ~HostCall() {
    if (cancel_ != nullptr) --cancel_->host_calls;
  }

 private:
  TaskCancel* cancel_;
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

// What a task carries for its whole life: the caller's event loop and a copy of its context,
// and (a task's own, not a copy's) its cancellation.
struct TaskLocals {
  PyRef loop;
  PyRef context;
  std::shared_ptr<TaskCancel> cancel{};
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

// Ties the task's locals to the strand it runs on while the task lives.
class LocalsRegistration {
 public:
  LocalsRegistration(const asio::any_io_executor& executor, std::shared_ptr<TaskLocals> locals);
  LocalsRegistration(const LocalsRegistration&) = delete;
  LocalsRegistration& operator=(const LocalsRegistration&) = delete;
  ~LocalsRegistration();

 private:
  bool registered_ = false;
  std::shared_ptr<TaskLocals> locals_;
};

std::string describe_exception(const std::exception_ptr& error);

template <class T>
asio::awaitable<T> with_locals(std::shared_ptr<TaskLocals> locals, asio::awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  LocalsRegistration registration(executor, std::move(locals));
  co_return co_await std::move(work);
}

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

// A callback whose answer a task awaits, shared by its adapter and the calls of it in flight: the
// callable, kept for its object (holdings.h), and whether calling it runs none of its code.
class AwaitedCallable {
 public:
  // Under the interpreter lock.
  explicit AwaitedCallable(std::shared_ptr<KeptCallable> callable);
  AwaitedCallable(const AwaitedCallable&) = delete;
  AwaitedCallable& operator=(const AwaitedCallable&) = delete;

  const KeptCallable& get() const { return *callable_; }
  // An async def function (or a bound method or functools.partial of one): its call only makes
  // the coroutine, which then runs on the loop, so the call cannot block whoever makes it.
  bool makes_coroutine() const { return makes_coroutine_; }

 private:
  std::shared_ptr<KeptCallable> callable_;
  bool makes_coroutine_ = false;
};

// Calls `callable(*texts)` (each text a str) and takes its answer: the value a plain function
// returns, or what the awaitable it returns yields once it has finished on the task's event loop.
// Yields that answer when it is a str; nothing when the call or the awaitable raises, the
// awaitable is cancelled, the answer is anything else, no loop is known (the callable is then not
// called), the interpreter is shutting down, or the task is cancelled meanwhile. An exception is
// handed to the loop's exception handler as "{label} raised" (e.g. "on_intent callback raised").
//
// A call that may run code of its owner's (anything but an async def function) is made on a
// blocking thread, never on a runtime worker: it may block (a synchronous HTTP or database call),
// and a worker held by it stalls every task queued behind it. The task is suspended meanwhile;
// a call still queued for a thread when the task is stopped never starts.
asio::awaitable<std::optional<std::string>> await_python_call(
    std::shared_ptr<const AwaitedCallable> callable, std::string_view label,
    std::vector<std::string> texts);

// The task whose blocking work this thread does, for a host call made there (a tool): its stop
// state, looked at before the call, and its context, a copy of which the call runs in. None on
// any other thread. A task that has ended while such work of its runs on was cancelled (a task
// that ends otherwise has waited for all of its work): that work finds a stop state that is set.
std::shared_ptr<TaskLocals> blocking_task();

// The task a run's stop state belongs to, for a partial listener called inside the run's pass;
// it remembers the last task it found, since a listener hears one run delta after delta. Under
// the interpreter lock.
class TaskOfRun {
 public:
  std::shared_ptr<TaskLocals> find(const runtime::StopState* stop);

 private:
  std::weak_ptr<TaskLocals> last_;
};

// Calls `function(*args)` in a copy of `context`, as asyncio.to_thread runs a function: the
// callback sees the context of the run it serves, and what it sets there stays in its copy, so
// that two calls never enter one context at once and nothing leaks to another run. Without a
// context, a plain call in the calling thread's own. Under the interpreter lock; null with the
// Python error set when the call raises.
PyRef call_in_copy_of(PyObject* context, PyObject* function, PyObject* args);

// For callbacks called synchronously (tools, on_intent_partial), under the interpreter lock; the
// report goes to the loop of the task this thread works for, else the loop running in this
// thread, else asyncio's logger.
//
// Takes the pending exception and reports it as "{label} raised".
void report_raised(std::string_view label);
// Whether `result` is awaitable, which a plain function's result must not be: a coroutine is
// closed without running, and a TypeError "{label} returned an awaitable: it must be a plain
// function" is reported.
bool refuse_awaitable(std::string_view label, PyObject* result);

}  // namespace tolvane::python
