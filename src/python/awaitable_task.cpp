#include "python/awaitable_task.h"

#include <atomic>
#include <system_error>

#include "python/callback_coroutine.h"
#include "python/capsule.h"
#include "python/convert.h"
#include "python/gil.h"
#include "python/glue.h"

namespace tolvane::python {
namespace {

// The message of a task that failed in a way no engine error describes.
constexpr const char* kTaskFailurePrefix = "native task failed unexpectedly: ";

// What the cancel of one task's future does.
struct Cancellation {
  std::shared_ptr<runtime::Task> task;
  std::shared_ptr<TaskCancel> cancel;
  CancelHooks hooks;
};

// Called by the future's cancel() or done-callback, on any thread, under the interpreter lock,
// with the cancel's message and the loop running in the calling thread (None for either when
// there is none). It never waits for the task's thread.
PyObject* cancel_task(PyObject* self, PyObject* args) {
  PyObject* message = PyTuple_GetItem(args, 0);
  PyObject* running = PyTuple_GetItem(args, 1);
  if (auto* held = capsule_value<Cancellation>(self); held != nullptr && running != nullptr) {
    const Cancellation& c = **held;
    if (!c.cancel->stopped() && message != Py_None) c.cancel->message = PyRef::borrow(message);
    // Set under the interpreter lock, which every Python call of the task takes before it
    // looks: none starts from now on.
    c.cancel->requested.store(true, std::memory_order_release);
    // What the task waits for on an event loop is cancelled there, as asyncio cancels what a
    // cancelled task awaits.
    cancel_callbacks_of(*c.cancel, running);
    if (c.cancel->host_calls > 0) {
      // A Python call of the task is running (on the task's strand, or on a blocking thread
      // while the task waits for it) and can end only through the interpreter lock held here.
      // Its answer goes nowhere: the task finds itself stopped when the call returns into it,
      // and a call made for it reaches it through its strand, where the cancellation comes
      // first. What it holds for others is let go now, not once the call returns.
      if (c.hooks.release) c.hooks.release();
      c.task->cancel();
    } else {
      // The task is suspended, or in native work that reaches its next suspension shortly.
      if (c.hooks.releasing) c.hooks.releasing();
      c.task->cancel(c.hooks.release);
    }
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef cancel_task_def = {"cancel", cancel_task, METH_VARARGS, nullptr};

}  // namespace

namespace detail {

std::optional<PendingAwaitable> begin_awaitable() {
  PyRef begun = PyRef::steal(PyObject_CallNoArgs(glue.begin));
  if (!begun) return std::nullopt;
  return PendingAwaitable{PyRef::borrow(PyTuple_GetItem(begun.get(), 0)),
                          PyRef::borrow(PyTuple_GetItem(begun.get(), 1)),
                          PyRef::borrow(PyTuple_GetItem(begun.get(), 2)), PyRef()};
}

bool watch_cancellation(PyObject* future, std::shared_ptr<runtime::Task> task,
                        std::shared_ptr<TaskCancel> cancel, CancelHooks hooks) {
  PyRef capsule = make_capsule(std::make_shared<Cancellation>(
      Cancellation{std::move(task), std::move(cancel), std::move(hooks)}));
  if (!capsule) return false;
  PyRef cancel_function = PyRef::steal(PyCFunction_New(&cancel_task_def, capsule.get()));
  if (!cancel_function) return false;
  PyRef done = PyRef::steal(
      PyObject_CallFunctionObjArgs(glue.watch, future, cancel_function.get(), nullptr));
  return static_cast<bool>(done);
}

void deliver(PendingAwaitable& pending, Delivery kind, std::string error,
             PyObject* (*make_value)(void*), void* state) {
  Gil gil;
  if (!gil.held()) {
    // Shutting down: leave the objects to the process's end rather than touch Python.
    pending.loop.release();
    pending.future.release();
    pending.context.release();
    pending.owner.release();
    return;
  }
  release_deferred();
  // The task is over: its object is let go before the outcome is handed to the loop, where the
  // awaiting code may go on (and drop its own last reference) while this thread still runs.
  pending.owner.reset();
  bool ok = false;
  PyRef value;
  switch (kind) {
    case Delivery::Value:
      value = PyRef::steal(make_value(state));
      ok = static_cast<bool>(value);
      break;
    case Delivery::Error:
      value = make_exception(PyExc_RuntimeError, error);
      break;
    case Delivery::InvalidInput:
      value = make_exception(PyExc_ValueError, error);
      break;
    case Delivery::Failure:
      value = make_exception(glue.task_failure, kTaskFailurePrefix + error);
      break;
  }
  if (!value) {
    // Converting the outcome failed: the future gets that failure instead.
    FetchedError error = FetchedError::fetch();
    value = std::move(error.value);
    ok = false;
  }
  if (value) {
    PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(
        glue.deliver, pending.loop.get(), pending.context.get(), pending.future.get(),
        ok ? Py_True : Py_False, value.get(), nullptr));
    if (!done) PyErr_WriteUnraisable(glue.deliver);
  }
  value.reset();
  pending.loop.reset();
  pending.future.reset();
  pending.context.reset();
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

}  // namespace tolvane::python
