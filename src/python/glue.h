#pragma once
// The Python half of the glue between asyncio and the runtime: a few functions compiled from a
// source text once, at module init, into a private namespace. The native half calls them under
// the interpreter lock: to make a task's future and watch its cancellation, to deliver the
// task's outcome, to report a callback's failure to its event loop, and to end a child forked
// in a callback. The awaitable a callback
// gives runs on its loop as a native coroutine (callback_coroutine.h).
#include <Python.h>

namespace tolvane::python {

// Compiles the Python side of the glue. Called once by the module's execution, under the
// interpreter lock; a failure leaves the Python error set and returns false.
bool init_async_bridge();

// Borrowed from the glue namespace, which lives as long as the process.
struct Glue {
  PyObject* begin = nullptr;
  PyObject* watch = nullptr;
  PyObject* deliver = nullptr;
  PyObject* isawaitable = nullptr;  // inspect.isawaitable
  PyObject* report = nullptr;
  PyObject* refuse_awaitable = nullptr;
  PyObject* running_loop = nullptr;
  PyObject* makes_coroutine = nullptr;
  PyObject* task_failure = nullptr;
  PyObject* name_thread = nullptr;
  PyObject* forget_thread = nullptr;
  PyObject* end_forked_child = nullptr;
  PyObject* raise_out_of_loop = nullptr;
  PyObject* cancelled_error = nullptr;  // asyncio.CancelledError
  PyObject* coroutine_type = nullptr;   // types.CoroutineType
  PyObject* generator_type = nullptr;   // types.GeneratorType
  // Interned names of the attributes the native half looks up: a context's "copy" and "run", a
  // loop's, a task's, a coroutine's, a stream's, and StopIteration's "value".
  PyObject* copy_name = nullptr;
  PyObject* run_name = nullptr;
  PyObject* create_task_name = nullptr;
  PyObject* call_soon_threadsafe_name = nullptr;
  PyObject* is_closed_name = nullptr;
  PyObject* context_name = nullptr;
  PyObject* await_name = nullptr;
  PyObject* throw_name = nullptr;
  PyObject* close_name = nullptr;
  PyObject* value_name = nullptr;
  PyObject* cancel_name = nullptr;
  PyObject* log_destroy_pending_name = nullptr;  // a task's "_log_destroy_pending"
  PyObject* flush_name = nullptr;
  PyObject* closed_name = nullptr;
};
// Filled by init_async_bridge, then only read.
extern Glue glue;

}  // namespace tolvane::python
