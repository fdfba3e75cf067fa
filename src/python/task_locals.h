#pragma once
// Task locals: the event loop, context and stop state of the task a strand runs. They are tied
// to the task's strand while it lives, so that whatever works for the task finds them: its own
// code, the blocking work it waits for (a tool), a partial listener called inside its run's
// pass. Callbacks called synchronously run in a copy of that context, and their failures are
// reported to that loop.
#include <Python.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "python/pyref.h"
#include "runtime/stop.h"

namespace tolvane::python {

// What the cancellation of a task's awaitable has to know of the task's calls into Python:
// `requested` is set when the awaitable is cancelled, and `host_calls` counts the task's Python
// calls running now (on its strand, or on a blocking thread working for it), changed and read
// under the interpreter lock. It also keeps the cancel's message (`cancel(msg)`), set with
// `requested` under the interpreter lock, for the callbacks the task waits for: asyncio hands a
// cancelled task's message on to what it awaits, also to one that can be cancelled only later.
struct TaskCancel : runtime::StopState {
  TaskCancel() = default;
  TaskCancel(const TaskCancel&) = delete;
  TaskCancel& operator=(const TaskCancel&) = delete;
  // The last holder may be anywhere, under an engine lock too: the message waits for the
  // module's next entry into Python.
  ~TaskCancel() { defer_release(std::move(message)); }

  PyRef message;  // none: cancelled without a message
};

// A Python call of a task, counted among the task's host calls while it runs (see TaskCancel).
// Made and destroyed under the interpreter lock.
class HostCall {
 public:
  explicit HostCall(runtime::StopState* cancel) : cancel_(cancel) {
    if (cancel_ != nullptr) ++cancel_->host_calls;
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  ~HostCall() {
    if (cancel_ != nullptr) --cancel_->host_calls;
  }

 private:
  runtime::StopState* cancel_;
};

// What a task carries for its whole life: the caller's event loop and a copy of its context,
// and (a task's own, not a copy's) its cancellation.
struct TaskLocals {
  PyRef loop;
  PyRef context;
  std::shared_ptr<TaskCancel> cancel{};
};

namespace detail {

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

template <class T>
asio::awaitable<T> with_locals(std::shared_ptr<TaskLocals> locals, asio::awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  LocalsRegistration registration(executor, std::move(locals));
  co_return co_await std::move(work);
}

}  // namespace detail

// The locals of the task whose strand `executor` is; none for any other executor.
std::shared_ptr<TaskLocals> locals_of(const asio::any_io_executor& executor);

// The loop and context the calls of this thread belong to: the task's, else the loop running in
// this thread; none outside both. Under the interpreter lock.
std::optional<TaskLocals> loop_for(const std::shared_ptr<TaskLocals>& locals);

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
PyRef call_in_copy_of(PyObject* context, PyObject* function,
                      std::initializer_list<PyObject*> args);
// The same with the arguments in a tuple.
PyRef call_in_copy_of(PyObject* context, PyObject* function, PyObject* args);

// For callbacks called synchronously (tools, on_intent_partial), under the interpreter lock; the
// report goes to the loop of the task this thread works for, else the loop running in this
// thread, else asyncio's logger.
//
// Takes the pending exception and reports it as "{label} raised".
void report_raised(std::string_view label);
// Reports `exception` as "{label} raised" to `loop` (None: asyncio's logger). Leaves no error set.
void report_failure(PyObject* loop, std::string_view label, PyObject* exception);
// Whether `result` is awaitable, which a plain function's result must not be: a coroutine is
// closed without running, and a TypeError "{label} returned an awaitable: it must be a plain
// function" is reported.
bool refuse_awaitable(std::string_view label, PyObject* result);

}  // namespace tolvane::python
