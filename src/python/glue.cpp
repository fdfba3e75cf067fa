#include "python/glue.h"

#include <utility>

#include "python/pyref.h"

namespace tolvane::python {
namespace {

// The Python half of the glue, run once into a private namespace.
constexpr const char* kGlueSource = R"PY(
import asyncio
import contextvars
import functools
import inspect
import itertools
import logging
import threading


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
            stop()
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
            late()
    future.add_done_callback(on_done)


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


def call(loop, context, label, function, args, resume, stopped):
    """Calls a callback whose answer the engine waits for, in a copy of the run's context (as
    asyncio.to_thread does). A plain function's value is the answer, returned as (ok, value);
    an awaitable is run on the loop, and resume(ok, value) hands its answer over once it has
    finished (None is returned then). A failure is no answer, and is reported. stopped() tells
    whether the run it serves was cancelled since: an awaitable it returned is then not run.

    The answer is returned rather than handed over from here, so that the caller lets go of the
    function (whose object the run may free as soon as it has its answer) before the run goes on."""
    try:
        result = context.copy().run(function, *args)
    except BaseException as exception:
        report(loop, f"{label} raised", exception)
        return (False, None)
    if not inspect.isawaitable(result):
        return (True, result)
    follow = _Follow(loop, label, result, resume, stopped)
    try:
        loop.call_soon_threadsafe(follow, context=context)
    except RuntimeError:
        # The loop is closed: nobody is left to run the awaitable.
        follow.drop()
        return (False, None)
    if loop.is_closed():
        # Closed while the handle was queued: a close may clear the queue before it lands there.
        follow.abandon()
    return None


def _unstarted(awaitable):
    if inspect.iscoroutine(awaitable):
        awaitable.close()


async def _unless_stopped(coroutine, stopped):
    """The coroutine, whose body starts in this task's first step unless the run was cancelled
    before that step: the loop may take it up after a cancel that came once it was scheduled."""
    if stopped():
        coroutine.close()
        raise asyncio.CancelledError()
    return await coroutine


class _Follow:
    """A callback's awaitable on its way to the loop, and the one answer the engine waits for:
    resume(ok, value), given once. Dropped without having answered (the loop was closed with this
    still queued, or the awaitable's task was destroyed while pending), it answers "no answer", as
    a failed callback does: the run goes on, and nothing of it waits for a loop that is gone."""

    __slots__ = ("_loop", "_label", "_awaitable", "_resume", "_stopped", "_task")

    def __init__(self, loop, label, awaitable, resume, stopped):
        self._loop = loop
        self._label = label
        self._awaitable = awaitable
        self._resume = resume
        self._stopped = stopped
        self._task = None

    def __call__(self):
        """On the loop: starts the awaitable as a task, unless the run was cancelled."""
        awaitable, self._awaitable = self._awaitable, None
        if awaitable is None:
            return
        if self._stopped():
            _unstarted(awaitable)
            self._answer(False, None)
            return
        if inspect.iscoroutine(awaitable):
            awaitable = _unless_stopped(awaitable, self._stopped)
        try:
            self._task = asyncio.ensure_future(awaitable)
        except BaseException as exception:
            report(self._loop, f"{self._label} raised", exception)
            self._answer(False, None)
            return
        self._task.add_done_callback(self._done)

    def _done(self, task):
        if task.cancelled():
            self._answer(False, None)
            return
        exception = task.exception()
        if exception is not None:
            report(self._loop, f"{self._label} raised", exception)
            self._answer(False, None)
        else:
            self._answer(True, task.result())

    def _answer(self, ok, value):
        resume, self._resume, self._task = self._resume, None, None
        if resume is not None:
            resume(ok, value)

    def drop(self):
        """Nobody will run the awaitable: it is closed unstarted, and no answer is given here."""
        awaitable, self._awaitable = self._awaitable, None
        self._resume = self._task = None
        if awaitable is not None:
            _unstarted(awaitable)

    def abandon(self):
        """Nobody will run the awaitable: it is closed unstarted, and the answer is none."""
        resume = self._resume
        try:
            self.drop()
        finally:
            if resume is not None:
                resume(False, None)

    def __del__(self):
        if self._resume is None:
            return
        task, self._task = self._task, None
        if task is not None and task.done():
            # It finished, and the loop closed before its done-callback ran.
            self._done(task)
        self.abandon()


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

Glue glue;

bool init_async_bridge() {
  if (glue.begin != nullptr) return true;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  PyRef namespace_dict = PyRef::steal(PyDict_New());
  if (!namespace_dict) return false;
  if (PyDict_SetItemString(namespace_dict.get(), "__builtins__", builtins.get()) < 0) return false;
  PyRef name = PyRef::steal(PyUnicode_FromString("_tolvane_sdk._async"));
  if (!name || PyDict_SetItemString(namespace_dict.get(), "__name__", name.get()) < 0) return false;
  PyRef ran = PyRef::steal(PyObject_CallMethod(builtins.get(), "exec", "sO", kGlueSource,
                                               namespace_dict.get()));
  if (!ran) return false;
  Glue found;
  const std::pair<PyObject**, const char*> names[] = {
      {&found.begin, "begin"},       {&found.watch, "watch"},
      {&found.deliver, "deliver"},   {&found.call, "call"},
      {&found.report, "report"},     {&found.refuse_awaitable, "refuse_awaitable"},
      {&found.running_loop, "running_loop"}, {&found.makes_coroutine, "makes_coroutine"},
      {&found.task_failure, "TaskFailure"},
      {&found.name_thread, "name_thread"},   {&found.forget_thread, "forget_thread"},
  };
  for (const auto& [slot, name] : names) {
    PyObject* item = PyDict_GetItemString(namespace_dict.get(), name);
    if (item == nullptr) {
      PyErr_Format(PyExc_SystemError, "the async glue lacks %s", name);
      return false;
    }
    Py_INCREF(item);  // kept for the life of the process
    *slot = item;
  }
  found.copy_name = PyUnicode_InternFromString("copy");
  found.run_name = PyUnicode_InternFromString("run");
  if (found.copy_name == nullptr || found.run_name == nullptr) return false;
  glue = found;
  return true;
}

}  // namespace tolvane::python
