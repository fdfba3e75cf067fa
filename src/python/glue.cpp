#include "python/glue.h"

#include <utility>

#include "python/pyref.h"

namespace tolvane::python {
namespace {

// The Python half of the glue, run once into a private namespace.
constexpr const char* kGlueSource = R"PY(
import asyncio
import collections.abc
import contextvars
import functools
import inspect
import itertools
import logging
import os
import sys
import threading
import weakref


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


def call(loop, context, label, function, args, resume, stopped, makes_coroutine):
    """Calls a callback whose answer the engine waits for, in a copy of the run's context (as
    asyncio.to_thread does). A plain function's value is the answer, returned as (ok, value);
    an awaitable is run on the loop, and resume(ok, value) hands its answer over once it has
    finished (None is returned then). A failure is no answer, and is reported; it is returned as
    (False, what was raised). stopped() tells whether the run it serves was cancelled since: an
    awaitable it returned is then not run. A function that makes a coroutine (an async def one)
    is called on the loop instead, as its task takes its first step: calling it runs none of its
    code, and a task dropped before that step leaves no coroutine never awaited.

    The answer is returned rather than handed over from here, so that the caller lets go of the
    function (whose object the run may free as soon as it has its answer) before the run goes on."""
    if makes_coroutine:
        result = _StartsUnlessStopped(stopped, start=(function, args))
    else:
        try:
            result = context.copy().run(function, *args)
        except BaseException as exception:
            report(loop, f"{label} raised", exception)
            return (False, exception)
        if not inspect.isawaitable(result):
            return (True, result)
    follow = _Follow(loop, label, result, resume, stopped)
    _follow_until_answered(follow)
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


class _StartsUnlessStopped(collections.abc.Coroutine):
    """A callback's coroutine as its task on the loop runs it: its body starts in the task's first
    step unless the run was cancelled before that step (the loop may take it up after a cancel
    that came once it was scheduled). Given how to start it rather than the coroutine itself (an
    async def function and its arguments), it makes the coroutine in that step. Made by hand
    rather than by an async def, so that a task dropped before its first step (its loop closed)
    leaves no coroutine of ours never awaited, only asyncio's word on the dropped task."""

    __slots__ = ("_coroutine", "_start", "_stopped", "_begun")

    def __init__(self, stopped, coroutine=None, start=None):
        self._coroutine = coroutine
        self._start = start
        self._stopped = stopped
        self._begun = False

    def __getattr__(self, name):
        # The callback's names, for asyncio's word on its task.
        if name in ("__name__", "__qualname__"):
            named = self._coroutine or (self._start[0] if self._start else None)
            return getattr(named, name, type(self).__name__)
        raise AttributeError(name)

    def send(self, value):
        if not self._begun:
            self._begun = True
            start, self._start = self._start, None
            if self._stopped():
                self.close()
                raise asyncio.CancelledError()
            if start is not None:
                function, args = start
                self._coroutine = function(*args)
        return self._coroutine.send(value)

    def throw(self, *exception):
        if not self._begun and self._coroutine is None:
            # Thrown into before it was made: it ends with the exception, as a coroutine does.
            self._begun = True
            self._start = None
            raise exception[1] if len(exception) > 1 and exception[1] is not None else exception[0]
        self._begun = True
        return self._coroutine.throw(*exception)

    def close(self):
        coroutine, self._coroutine, self._start = self._coroutine, None, None
        if coroutine is not None:
            coroutine.close()

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def __del__(self):
        if not self._begun:
            self.close()  # closed unstarted, not left never awaited


class _Follow:
    """A callback's awaitable on its way to the loop, and the one answer the engine waits for:
    resume(ok, value), given once. Dropped without having answered (the loop was closed with this
    still queued, or the awaitable's task was destroyed while pending), it answers "no answer", as
    a failed callback does: the run goes on, and nothing of it waits for a loop that is gone. So
    it does once its loop is found closed while its task is still pending (the task awaits
    something the program keeps, so that it is never destroyed): see sweep_closed_loops."""

    __slots__ = ("_loop", "_label", "_awaitable", "_resume", "_stopped", "_task", "__weakref__")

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
            awaitable = _StartsUnlessStopped(self._stopped, coroutine=awaitable)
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
        _following.pop(id(self), None)
        if resume is not None:
            resume(ok, value)

    def drop(self):
        """Nobody will run the awaitable: it is closed unstarted, and no answer is given here."""
        awaitable, self._awaitable = self._awaitable, None
        self._resume = self._task = None
        _following.pop(id(self), None)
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

    def loop_closed(self):
        """Its loop was closed: the task finished (its done-callback lost with the loop) gives its
        answer; one still pending, or an awaitable never started, gives none."""
        if self._resume is None:
            return
        task, self._task = self._task, None
        if task is not None and task.done():
            self._done(task)
        self.abandon()

    def __del__(self):
        self.loop_closed()


# The awaitables handed to a loop and not yet answered, by id. Weakly: one that its loop dropped
# goes, and answers as it goes (a task that nothing refers to any more is destroyed pending).
# A dict, whose copies are taken whole, since threads add to it while a sweep looks through it.
_following = {}


def _follow_until_answered(follow):
    key = id(follow)
    _following[key] = weakref.ref(follow, lambda _, key=key: _following.pop(key, None))


def sweep_closed_loops():
    """Answers every awaitable whose loop has been closed; yields how many still wait on a loop
    that is open. Called now and then while any waits."""
    closed = {}
    for followed in list(_following.values()):
        follow = followed()
        if follow is None:
            continue
        loop = follow._loop
        if id(loop) not in closed:
            try:
                closed[id(loop)] = loop.is_closed()
            except Exception:
                closed[id(loop)] = False
        if closed[id(loop)]:
            follow.loop_closed()  # which takes it off the list
    return len(_following)


def end_forked_child(raised):
    """A child forked inside a callback on one of the module's threads is done once the callback
    has returned there: it ends as multiprocessing ends a forked child. The non-daemon threads it
    started are waited for, as at a Python program's exit, and its standard streams flushed; the
    exit handlers are the parent's and do not run. Yields the exit status: 0, or the code of the
    SystemExit the callback raised."""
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
    try:
        threading._shutdown()
    except BaseException:
        pass
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BaseException:
            pass
    return status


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
# A child's loops are its own: nothing it inherited waits on them for a run of its own.
os.register_at_fork(after_in_child=_following.clear)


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
      {&found.sweep_closed_loops, "sweep_closed_loops"},
      {&found.end_forked_child, "end_forked_child"},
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
