/*
 * Builds the Python half of the async bridge once per process. A fixed Python source is compiled
 * and run into a private namespace, and the objects it defines are copied into the process-wide
 * `glue` record, together with a set of interned attribute names; the rest of the bridge calls
 * through that record. On the Python side, a native task's future starts at `begin`, which returns
 * the running loop, a NativeFuture on it and a copy of the caller's context. `watch` then attaches
 * the native stop, and `deliver` settles the future on its loop from any thread. Running the
 * source also registers an after-fork hook in the process.
 */
#include "python/glue.h"

#include <utility>

#include "python/callback_coroutine.h"
#include "python/pyref.h"

namespace tolvane::python {
namespace {

// Shown as the file name of the glue's frames in tracebacks and compile errors; the angle brackets
// keep traceback printing from trying to read such a file from disk.
constexpr const char* kGlueFileName = "<_tolvane_sdk glue>";

// The Python half of the glue, run once into a private namespace.
constexpr const char* kGlueSource = R"PY(
import asyncio
import contextvars
import functools
import inspect
import itertools
import logging
import os
import sys
import threading
import types


class TaskFailure(Exception):
    """A native task failed in a way that no engine error describes."""


TaskFailure.__module__ = "_tolvane_sdk"


class NativeFuture(asyncio.Future):
    """The future of a native task: cancelling it stops the task before cancel() returns, so
    whoever cancels (or awaits the cancelled future at once) finds the task's state final.

    cancel() may come from any thread (a listener or a tool of the task, say): the task stops
    at once, and the future itself, whose methods belong to its loop, is cancelled there."""

    _stop = None

    def cancel(self, msg=None):
        if self.done():
            return False
        loop = self.get_loop()
        here = asyncio._get_running_loop() is loop
        if not here:
            # Queued before the task stops, so that its outcome, which it hands to the loop as it
            # ends, finds the future cancelled.
            try:
                loop.call_soon_threadsafe(self._cancel_here, msg)
            except RuntimeError:
                pass  # the loop is closed: nobody awaits the future any more
        stop, self._stop = self._stop, None
        if stop is not None:
            stop(msg, loop if here else None)
        return super().cancel(msg=msg) if here else True

    def _cancel_here(self, msg):
        super().cancel(msg=msg)


NativeFuture.__module__ = "_tolvane_sdk"


def begin():
    loop = asyncio.get_running_loop()
    return loop, NativeFuture(loop=loop), contextvars.copy_context()


def watch(future, stop):
    future._stop = stop

    def on_done(done):
        # A future cancelled other than by its cancel() still stops the task.
        late, done._stop = done._stop, None
        if late is not None and done.cancelled():
            late(_cancel_message(done), done.get_loop())
    future.add_done_callback(on_done)


def _cancel_message(future):
    """The message a cancelled future was cancelled with, None without one."""
    try:
        future.result()
    except asyncio.CancelledError as cancelled:
        return cancelled.args[0] if cancelled.args else None
    return None


def _settle(future, ok, value):
    if future.done():
        return
    if ok:
        future.set_result(value)
    else:
        future.set_exception(value)


def deliver(loop, context, future, ok, value):
    try:
        loop.call_soon_threadsafe(_settle, future, ok, value, context=context)
    except RuntimeError:
        pass  # the loop is closed: nobody is left to take the outcome


def report(loop, message, exception):
    """Hands a callback's failure to the loop's exception handler, as asyncio does for a failed
    callback; callable from any thread. Without a loop that takes it, asyncio's logger does."""
    context = {"message": message, "exception": exception}
    if loop is not None:
        try:
            loop.call_soon_threadsafe(loop.call_exception_handler, context)
            return
        except RuntimeError:
            pass  # the loop is closed
    logging.getLogger("asyncio").error(message, exc_info=exception)


def refuse_awaitable(loop, label, result):
    """Whether a callback that must be a plain function returned an awaitable: a coroutine is
    closed without running (never left "never awaited"), and the mistake is reported."""
    if not inspect.isawaitable(result):
        return False
    if inspect.iscoroutine(result):
        result.close()
    message = f"{label} returned an awaitable: it must be a plain function"
    report(loop, message, TypeError(message))
    return True


def makes_coroutine(function):
    """Whether calling `function` runs none of its code but only makes a coroutine: an async def
    function, also bound as a method or in a functools.partial. A function merely marked as one
    (inspect.markcoroutinefunction) runs its body at the call, so it is not taken."""
    while True:
        if type(function) is functools.partial:
            function = function.func
        elif inspect.ismethod(function):
            function = function.__func__
        else:
            break
    return inspect.isfunction(function) and bool(function.__code__.co_flags & inspect.CO_COROUTINE)


isawaitable = inspect.isawaitable


# What the native coroutine that runs a callback's awaitable on its loop needs to know.
cancelled_error = asyncio.CancelledError
coroutine_type = types.CoroutineType
generator_type = types.GeneratorType


def raise_out_of_loop(loop, exception):
    """A KeyboardInterrupt or SystemExit that a callback raised goes on out of the callback's
    loop, as asyncio lets it, from a handle of its own: the callback's task, which nobody
    awaits, ends quietly, so that the failure is reported once."""
    loop.call_soon(_raise, exception)


def _raise(exception):
    raise exception


def end_forked_child(raised):
    """A child forked inside a callback the module called for its own work is done once the
    callback has returned there: it ends as a Python program ends. What the callback raised is
    printed as Python prints an uncaught exception, through sys.excepthook (a SystemExit is
    handled as Python handles it at exit), and the non-daemon threads the child started are
    waited for; the caller then flushes the standard streams. No exit handler runs: those
    registered before the fork are the parent's, and a forked child runs none of its own either,
    as multiprocessing's forked children do. Yields the exit status: 0, the code of a
    SystemExit, or 1 for any other exception."""
    status = 0
    if isinstance(raised, SystemExit):
        code = raised.code
        if isinstance(code, int):
            status = code
        elif code is not None:
            try:
                print(code, file=sys.stderr)
            except BaseException:
                pass
            status = 1
    elif isinstance(raised, BaseException):
        status = 1
        _print_uncaught(raised)
    try:
        threading._shutdown()
    except BaseException:
        pass
    return status


def _print_uncaught(raised):
    """As the interpreter prints an exception that ends a program, hook failure included."""
    try:
        sys.excepthook(type(raised), raised, raised.__traceback__)
    except BaseException as failure:
        try:
            print("Error in sys.excepthook:", file=sys.stderr)
            sys.__excepthook__(type(failure), failure, failure.__traceback__)
            print("\nOriginal exception was:", file=sys.stderr)
            sys.__excepthook__(type(raised), raised, raised.__traceback__)
        except BaseException:
            pass


def _main_thread_after_fork():
    """A fork on one of the module's threads, which threading lists as dummy threads, leaves the
    child's threading (before 3.11.8 and 3.12.2) with that dummy as its main thread, lacking the
    lock its shutdown asserts: multiprocessing's forked child then exits with 1 whatever its
    target did, past the flush of its output. It is made the child's main thread as later
    versions make it (gh-102512)."""
    main = getattr(threading, "_main_thread", None)
    if type(main) is not threading._DummyThread:
        return
    main.__class__ = threading._MainThread
    main._name = "MainThread"
    main._daemonic = False
    set_lock = getattr(main, "_set_tstate_lock", None)
    if set_lock is not None:
        set_lock()


# After threading's own hook, registered as it was imported.
os.register_at_fork(after_in_child=_main_thread_after_fork)


_thread_numbers = {}


def name_thread(kind):
    """Lists the calling thread, one of the module's entering Python for the first time, under a
    name that tells it in log records ("tolvane-blocking_0"), as a ThreadPoolExecutor names its
    threads; threading would list it as "Dummy-N"."""
    thread = threading.current_thread()
    if isinstance(thread, threading._DummyThread):
        numbers = _thread_numbers.setdefault(kind, itertools.count())
        thread.name = f"tolvane-{kind}_{next(numbers)}"


def forget_thread():
    """The calling thread, one of the module's, retires: the entry threading keeps for it goes
    with it (Python 3.13 drops it by itself; 3.11 and 3.12 would list the thread for good)."""
    active = getattr(threading, "_active", None)
    lock = getattr(threading, "_active_limbo_lock", None)
    if active is None or lock is None:
        return
    ident = threading.get_ident()
    with lock:
        if isinstance(active.get(ident), threading._DummyThread):
            del active[ident]


def running_loop():
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return None
    return loop, contextvars.copy_context()
)PY";

}  // namespace

// The process-wide table of glue objects. It has static storage, so its pointers start null and
// stay null until init_async_bridge copies a complete set in. Code elsewhere, such as naming or
// forgetting threads, checks a field against null before calling it.
Glue glue;

bool init_async_bridge() {
  // `begin` is set only by the copy at the end, so a non-null value means an earlier call got that
  // far; this call then does nothing and reports success.
  if (glue.begin != nullptr) return true;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  PyRef namespace_dict = PyRef::steal(PyDict_New());
  if (!namespace_dict) return false;
  // PyEval_EvalCode runs the source with this dict as its globals. Naming builtins here lets the
  // source's imports and its uses of isinstance, print, type and the like resolve.
  if (PyDict_SetItemString(namespace_dict.get(), "__builtins__", builtins.get()) < 0) return false;
  // Functions and classes the source defines take this as their __module__, as reprs and logs
  // show; the source itself reassigns TaskFailure and NativeFuture to "_tolvane_sdk".
  PyRef name = PyRef::steal(PyUnicode_FromString("_tolvane_sdk._async"));
  if (!name || PyDict_SetItemString(namespace_dict.get(), "__name__", name.get()) < 0) return false;
  // Compiled under a file name of the module's own, which tracebacks and asyncio's debug lines
  // show for the glue's code.
  PyRef code = PyRef::steal(Py_CompileString(kGlueSource, kGlueFileName, Py_file_input));
  if (!code) return false;
  // Runs the whole source, defining its classes and functions into namespace_dict; any exception
  // raised on the way leaves the Python error set and returns false. Each function defined keeps
  // the dict as its __globals__, so the namespace lives on through them after this local reference
  // goes.
  PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), namespace_dict.get(), namespace_dict.get()));
  if (!ran) return false;
  // Filled as a local record first and copied into `glue` only once every lookup and every intern
  // has succeeded, so a failure here never leaves `glue` with some fields set and others null.
  Glue found;
  // Each pair joins a glue field to the name the source defines it under. Beside the future path,
  // `report` and `refuse_awaitable` hand a callback's failure to the loop's exception handler, or
  // to asyncio's logger once the loop is closed. `running_loop` gives the current loop with a
  // context copy, or None outside a loop. `raise_out_of_loop` re-raises a KeyboardInterrupt or
  // SystemExit from a loop handle. The three type objects let native code tell a cancellation, a
  // coroutine or a generator.
  const std::pair<PyObject**, const char*> names[] = {
      {&found.begin, "begin"},       {&found.watch, "watch"},
      {&found.deliver, "deliver"},   {&found.isawaitable, "isawaitable"},
      {&found.report, "report"},     {&found.refuse_awaitable, "refuse_awaitable"},
      {&found.running_loop, "running_loop"}, {&found.makes_coroutine, "makes_coroutine"},
      {&found.task_failure, "TaskFailure"},
      {&found.name_thread, "name_thread"},   {&found.forget_thread, "forget_thread"},
      {&found.end_forked_child, "end_forked_child"},
      {&found.raise_out_of_loop, "raise_out_of_loop"},
      {&found.cancelled_error, "cancelled_error"},
      {&found.coroutine_type, "coroutine_type"},     {&found.generator_type, "generator_type"},
  };
  for (const auto& [slot, name] : names) {
    // This is a borrowed reference, and it is null with no error set when the name is absent. The
    // SystemError below then names the missing entry, for example "the async glue lacks watch".
    PyObject* item = PyDict_GetItemString(namespace_dict.get(), name);
    if (item == nullptr) {
      PyErr_Format(PyExc_SystemError, "the async glue lacks %s", name);
      return false;
    }
    Py_INCREF(item);  // kept for the life of the process
    *slot = item;
  }
  // Attribute and method names made once as interned str objects, such as a stream's `flush` and
  // `closed` used at a forked child's exit. Each later lookup reuses one object instead of
  // building a str per call. Each name is a new reference kept in the record.
  const std::pair<PyObject**, const char*> attributes[] = {
      {&found.copy_name, "copy"},
      {&found.run_name, "run"},
      {&found.create_task_name, "create_task"},
      {&found.call_soon_threadsafe_name, "call_soon_threadsafe"},
      {&found.is_closed_name, "is_closed"},
      {&found.context_name, "context"},
      {&found.await_name, "__await__"},
      {&found.throw_name, "throw"},
      {&found.close_name, "close"},
      {&found.value_name, "value"},
      {&found.cancel_name, "cancel"},
      {&found.log_destroy_pending_name, "_log_destroy_pending"},
      {&found.flush_name, "flush"},
      {&found.closed_name, "closed"},
  };
  for (const auto& [slot, text] : attributes) {
    *slot = PyUnicode_InternFromString(text);
    // A failure here leaves its error set, and `glue` keeps its old values, so `begin` stays null.
    if (*slot == nullptr) return false;
  }
  // From here `glue.begin` is non-null, so later calls return at once.
  glue = found;
  // Called only once `glue` holds the objects; its result becomes this call's result.
  return init_callback_coroutine();
}

}  // namespace tolvane::python
