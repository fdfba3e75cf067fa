#include "python/async_bridge.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/forced_unwind.h"
#include "python/convert.h"
#include "python/gil.h"
#include "runtime/blocking.h"
#include "runtime/fork.h"
#include "runtime/pool.h"
#include "runtime/task.h"

namespace tolvane::python {
namespace {

// The message of a task that failed in a way no engine error describes.
constexpr const char* kTaskFailurePrefix = "native task failed unexpectedly: ";

// The Python half of the glue, run once into a private namespace.
constexpr const char* kGlueSource = R"PY(
import asyncio
import contextvars
import functools
import inspect
import logging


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
    asyncio.to_thread does); resume(ok, value) hands the answer over: at once for a plain
    function's value, from the loop once an awaitable has finished. A failure is no answer, and is
    reported. stopped() tells whether the run it serves was cancelled since: an awaitable it
    returned is then not run."""
    try:
        result = context.copy().run(function, *args)
    except BaseException as exception:
        report(loop, f"{label} raised", exception)
        resume(False, None)
        return
    if not inspect.isawaitable(result):
        resume(True, result)
        return
    try:
        loop.call_soon_threadsafe(_follow, loop, label, result, resume, stopped, context=context)
    except RuntimeError:
        # The loop is closed: nobody is left to run the awaitable.
        _unstarted(result)
        resume(False, None)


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


def _follow(loop, label, awaitable, resume, stopped):
    if stopped():
        _unstarted(awaitable)
        resume(False, None)
        return
    if inspect.iscoroutine(awaitable):
        awaitable = _unless_stopped(awaitable, stopped)
    try:
        task = asyncio.ensure_future(awaitable)
    except BaseException as exception:
        report(loop, f"{label} raised", exception)
        resume(False, None)
        return

    def on_done(done):
        if done.cancelled():
            resume(False, None)
            return
        exception = done.exception()
        if exception is not None:
            report(loop, f"{label} raised", exception)
            resume(False, None)
        else:
            resume(True, done.result())
    task.add_done_callback(on_done)


def running_loop():
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return None
    return loop, contextvars.copy_context()
)PY";

// Borrowed from the glue namespace, which lives as long as the process.
struct Glue {
  PyObject* begin = nullptr;
  PyObject* watch = nullptr;
  PyObject* deliver = nullptr;
  PyObject* call = nullptr;
  PyObject* report = nullptr;
  PyObject* refuse_awaitable = nullptr;
  PyObject* running_loop = nullptr;
  PyObject* makes_coroutine = nullptr;
  PyObject* task_failure = nullptr;
  PyObject* copy_name = nullptr;  // "copy" and "run", the context's methods
  PyObject* run_name = nullptr;
};
Glue glue;

// ---- task locals: which loop and context a strand's task carries ----

struct Registered {
  runtime::Strand strand;
  std::shared_ptr<TaskLocals> locals;
};

struct Registry {
  std::mutex mutex;
  std::vector<Registered> entries;
};

// A forked child gets an empty registry: the parent's tasks are not in the child, and one of
// their threads may have held the lock at the fork. The parent's is leaked there.
Registry* current_registry = new Registry;
[[maybe_unused]] const bool registry_renewed =
    (runtime::renew_in_child([] { current_registry = new Registry; }), true);

Registry& registry() { return *current_registry; }

std::shared_ptr<TaskLocals> locals_of(const asio::any_io_executor& executor) {
  const runtime::Strand* strand = executor.target<runtime::Strand>();
  if (strand == nullptr) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const Registered& entry : r.entries) {
    if (entry.strand == *strand) return entry.locals;
  }
  return nullptr;
}

// ---- capsules holding native state for the Python callables ----

// What a capsule holds: the state, and the process generation it was made in. In a forked
// child, a capsule of the parent's reaches a task whose threads stayed in the parent: it is
// neither used (a cancel would wait for the task's strand) nor freed (the task's destructor
// takes locks one of those threads may have held at the fork), only leaked.
template <class T>
struct CapsuleHeld {
  std::shared_ptr<T> value;
  std::uint64_t generation = runtime::fork_generation();
};

template <class T>
void destroy_capsule(PyObject* capsule) {
  auto* held = static_cast<CapsuleHeld<T>*>(PyCapsule_GetPointer(capsule, typeid(T).name()));
  if (held != nullptr && held->generation == runtime::fork_generation()) delete held;
}

template <class T>
PyRef make_capsule(std::shared_ptr<T> value) {
  auto* holder = new CapsuleHeld<T>{std::move(value)};
  PyRef capsule = PyRef::steal(PyCapsule_New(holder, typeid(T).name(), destroy_capsule<T>));
  if (!capsule) delete holder;
  return capsule;
}

// Null for a capsule made before a fork.
template <class T>
std::shared_ptr<T>* capsule_value(PyObject* capsule) {
  auto* held = static_cast<CapsuleHeld<T>*>(PyCapsule_GetPointer(capsule, typeid(T).name()));
  if (held == nullptr || held->generation != runtime::fork_generation()) return nullptr;
  return &held->value;
}

// What the cancel of one task's future does.
struct Cancellation {
  std::shared_ptr<runtime::Task> task;
  std::shared_ptr<TaskCancel> cancel;
  CancelHooks hooks;
};

// Called by the future's cancel() or done-callback, on any thread, under the interpreter lock.
// It never waits for the task's thread.
PyObject* cancel_task(PyObject* self, PyObject*) {
  if (auto* held = capsule_value<Cancellation>(self)) {
    const Cancellation& c = **held;
    // Set under the interpreter lock, which every Python call of the task takes before it
    // looks: none starts from now on.
    c.cancel->requested.store(true, std::memory_order_release);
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

PyMethodDef cancel_task_def = {"cancel", cancel_task, METH_NOARGS, nullptr};

// stopped(): whether the task the capsule's stop state belongs to was cancelled; under the
// interpreter lock, which the canceller holds as it sets it.
PyObject* task_stopped(PyObject* self, PyObject*) {
  std::shared_ptr<TaskCancel>* held = capsule_value<TaskCancel>(self);
  const bool stopped = held == nullptr || (*held && (*held)->stopped());
  PyErr_Clear();
  return PyBool_FromLong(stopped ? 1 : 0);
}

PyMethodDef task_stopped_def = {"stopped", task_stopped, METH_NOARGS, nullptr};

// One wait for a Python awaitable: completes the suspended coroutine once, with the value or
// with nothing, whichever of the awaitable's end and the task's cancellation comes first.
struct Waiter {
  std::mutex mutex;
  std::function<void(std::optional<std::string>)> resume;  // emptied by the first completion

  void complete(std::optional<std::string> value) {
    std::function<void(std::optional<std::string>)> taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(resume);
      resume = nullptr;
    }
    if (taken) taken(std::move(value));
  }

  // Whether the coroutine still waits: not once the task's cancellation has reached it.
  bool waiting() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(resume);
  }
};

// resume(ok, value), called on the loop's thread under the interpreter lock.
PyObject* resume_waiter(PyObject* self, PyObject* args) {
  PyObject* ok = nullptr;
  PyObject* value = nullptr;
  if (!PyArg_UnpackTuple(args, "resume", 2, 2, &ok, &value)) return nullptr;
  std::optional<std::string> text;
  if (PyObject_IsTrue(ok) == 1 && PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size)) {
      text.emplace(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  if (auto* waiter = capsule_value<Waiter>(self)) (*waiter)->complete(std::move(text));
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef resume_waiter_def = {"resume", resume_waiter, METH_VARARGS, nullptr};

// The loop and context the calls of this thread belong to: the task's, else the loop running in
// this thread; none outside both. Under the interpreter lock.
std::optional<TaskLocals> loop_for(const std::shared_ptr<TaskLocals>& locals) {
  if (locals) return TaskLocals{locals->loop.copy(), locals->context.copy()};
  PyRef found = PyRef::steal(PyObject_CallNoArgs(glue.running_loop));
  if (!found || found.get() == Py_None) {
    PyErr_Clear();
    return std::nullopt;
  }
  return TaskLocals{PyRef::borrow(PyTuple_GetItem(found.get(), 0)),
                    PyRef::borrow(PyTuple_GetItem(found.get(), 1))};
}

// The locals of the task that this thread works for: a task's blocking work, or a task's strand
// running here.
std::shared_ptr<TaskLocals> current_locals() {
  if (const asio::any_io_executor* caller = runtime::blocking_caller()) return locals_of(*caller);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const Registered& entry : r.entries) {
    if (entry.strand.running_in_this_thread()) return entry.locals;
  }
  return nullptr;
}

// The loop a report goes to, or None. Under the interpreter lock.
PyRef report_loop() {
  std::optional<TaskLocals> found = loop_for(current_locals());
  if (!found) return PyRef::borrow(Py_None);
  return std::move(found->loop);
}

// The first step of a wait, under the interpreter lock: the glue calls the callable and hands its
// answer, or the awaitable it returned, on. False when nothing was started.
bool schedule_call(const KeptCallable& callable, std::string_view label,
                   const std::vector<std::string>& texts,
                   const std::shared_ptr<TaskLocals>& locals,
                   const std::shared_ptr<Waiter>& waiter) {
  Gil gil;
  if (!gil.held()) return false;
  // A cancelled task calls nobody: no call of it starts after the cancel returned.
  TaskCancel* cancel = locals ? locals->cancel.get() : nullptr;
  if (cancel != nullptr && cancel->stopped()) return false;
  bool started = false;
  {
    // Without a loop to run an awaitable on, the callable is not called.
    std::optional<TaskLocals> target = loop_for(locals);
    if (!target) return false;
    PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!args) {
      PyErr_Clear();
      return false;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      PyRef text = text_to_python(texts[i]);
      if (!text) {
        PyErr_Clear();
        return false;
      }
      PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    PyRef label_text = text_to_python(label);
    PyRef function = callable.get();
    if (!function) return false;  // let go of by the collector: its object is gone
    PyRef capsule = make_capsule(waiter);
    PyRef resume = capsule ? PyRef::steal(PyCFunction_New(&resume_waiter_def, capsule.get()))
                           : PyRef();
    PyRef stop_capsule = make_capsule(locals ? locals->cancel : std::shared_ptr<TaskCancel>());
    PyRef stopped = stop_capsule
                        ? PyRef::steal(PyCFunction_New(&task_stopped_def, stop_capsule.get()))
                        : PyRef();
    PyRef done;
    {
      const HostCall counted(cancel);
      done = resume && stopped && label_text
                 ? PyRef::steal(PyObject_CallFunctionObjArgs(
                       glue.call, target->loop.get(), target->context.get(), label_text.get(),
                       function.get(), args.get(), resume.get(), stopped.get(), nullptr))
                 : PyRef();
    }
    started = static_cast<bool>(done);
    PyErr_Clear();
  }
  return started;
}

// A call that may run its owner's code, made on a blocking thread while the task waits.
class CallJob final : public runtime::BlockingJob {
 public:
  CallJob(std::shared_ptr<const AwaitedCallable> callable, std::string_view label,
          std::vector<std::string> texts, std::shared_ptr<TaskLocals> locals,
          std::shared_ptr<Waiter> waiter, asio::any_io_executor caller)
      : callable_(std::move(callable)),
        label_(label),
        texts_(std::move(texts)),
        locals_(std::move(locals)),
        waiter_(std::move(waiter)),
        caller_(std::move(caller)) {}

  void run() override {
    // A task that stopped waiting while the call was queued wants it no more. (A cancel from
    // Python is seen under the interpreter lock, in schedule_call, before the cancellation has
    // reached the task.)
    if (!waiter_->waiting()) return;
    bool started = false;
    try {
      // The task's failures are reported to its loop, also those of Python code called from
      // here: they find the task through the blocking caller.
      const runtime::BlockingCallerScope serving(&caller_);
      started = schedule_call(callable_->get(), label_, texts_, locals_, waiter_);
    } catch (...) {
      TOLVANE_PASS_FORCED_UNWIND;
    }
    if (!started) waiter_->complete(std::nullopt);
  }

 private:
  std::shared_ptr<const AwaitedCallable> callable_;
  std::string label_;  // the job may outlive the wait, when the task stops meanwhile
  std::vector<std::string> texts_;
  std::shared_ptr<TaskLocals> locals_;
  std::shared_ptr<Waiter> waiter_;
  asio::any_io_executor caller_;
};

}  // namespace

AwaitedCallable::AwaitedCallable(std::shared_ptr<KeptCallable> callable)
    : callable_(std::move(callable)) {
  PyRef answer = PyRef::steal(
      PyObject_CallFunctionObjArgs(glue.makes_coroutine, callable_->borrow(), nullptr));
  // An object that cannot tell (its attributes raise) is taken as a plain function.
  makes_coroutine_ = answer && answer.get() == Py_True;
  PyErr_Clear();
}

bool init_async_bridge() {
  if (glue.begin != nullptr) return true;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  PyRef namespace_dict = PyRef::steal(PyDict_New());
  if (!namespace_dict) return false;
  if (PyDict_SetItemString(namespace_dict.get(), "__builtins__", builtins.get()) < 0) return false;
  if (PyDict_SetItemString(namespace_dict.get(), "__name__",
                           PyRef::steal(PyUnicode_FromString("_tolvane_sdk._async")).get()) < 0) {
    return false;
  }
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
  // Last: the object may go with it, and its engine with it.
  pending.owner.reset();
}

LocalsRegistration::LocalsRegistration(const asio::any_io_executor& executor,
                                       std::shared_ptr<TaskLocals> locals)
    : locals_(std::move(locals)) {
  const runtime::Strand* strand = executor.target<runtime::Strand>();
  if (strand == nullptr) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back({*strand, locals_});
  registered_ = true;
}

LocalsRegistration::~LocalsRegistration() {
  if (registered_) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
      if (it->locals == locals_) {
        r.entries.erase(it);
        break;
      }
    }
  }
  // The loop and context are dropped here, under the interpreter lock that PyRef takes; a task
  // ends outside every engine lock.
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

void report_raised(std::string_view label) {
  FetchedError error = FetchedError::fetch();
  if (!error.value) return;
  PyRef loop = report_loop();
  PyRef message = text_to_python(std::string(label) + " raised");
  if (loop && message) {
    PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(glue.report, loop.get(), message.get(),
                                                           error.value.get(), nullptr));
  }
  PyErr_Clear();
  // What was raised may hold anything; it goes once no engine lock is held.
  defer_release(std::move(error.type));
  defer_release(std::move(error.value));
  defer_release(std::move(error.traceback));
}

bool refuse_awaitable(std::string_view label, PyObject* result) {
  // None, what a plain function returns, needs no look at its type: a partial listener returns
  // it for every delta.
  if (result == Py_None) return false;
  PyRef loop = report_loop();
  PyRef label_text = text_to_python(label);
  PyRef refused = loop && label_text
                      ? PyRef::steal(PyObject_CallFunctionObjArgs(
                            glue.refuse_awaitable, loop.get(), label_text.get(), result, nullptr))
                      : PyRef();
  const bool awaitable = refused && refused.get() == Py_True;
  PyErr_Clear();
  return awaitable;
}

std::shared_ptr<TaskLocals> blocking_task() {
  const asio::any_io_executor* caller = runtime::blocking_caller();
  if (caller == nullptr) return nullptr;
  if (std::shared_ptr<TaskLocals> locals = locals_of(*caller)) return locals;
  // The task has ended while its work goes on: it was cancelled.
  static const auto gone = [] {
    auto stop = std::make_shared<TaskCancel>();
    stop->requested.store(true);
    return std::make_shared<TaskLocals>(TaskLocals{PyRef(), PyRef(), std::move(stop)});
  }();
  return gone;
}

std::shared_ptr<TaskLocals> TaskOfRun::find(const runtime::StopState* stop) {
  if (stop == nullptr) return nullptr;
  // The last task found is alive while it is locked here, so its stop state is too: one at the
  // same address is that one.
  if (std::shared_ptr<TaskLocals> last = last_.lock(); last && last->cancel.get() == stop) {
    return last;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const Registered& entry : r.entries) {
    if (entry.locals->cancel.get() == stop) {
      last_ = entry.locals;
      return entry.locals;
    }
  }
  return nullptr;
}

PyRef call_in_copy_of(PyObject* context, PyObject* function, PyObject* args) {
  if (context == nullptr) return PyRef::steal(PyObject_Call(function, args, nullptr));
  PyRef copy = PyRef::steal(PyObject_CallMethodObjArgs(context, glue.copy_name, nullptr));
  if (!copy) return PyRef();
  PyRef run = PyRef::steal(PyObject_GetAttr(copy.get(), glue.run_name));
  if (!run) return PyRef();
  const Py_ssize_t count = PyTuple_Size(args);
  PyRef with_function = PyRef::steal(PyTuple_New(count + 1));
  if (!with_function) return PyRef();
  Py_INCREF(function);
  PyTuple_SetItem(with_function.get(), 0, function);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    Py_INCREF(item);
    PyTuple_SetItem(with_function.get(), i + 1, item);
  }
  return PyRef::steal(PyObject_Call(run.get(), with_function.get(), nullptr));
}

asio::awaitable<std::optional<std::string>> await_python_call(
    std::shared_ptr<const AwaitedCallable> callable, std::string_view label,
    std::vector<std::string> texts) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<TaskLocals> locals = locals_of(executor);
  auto initiation = [&callable, label, &texts, &locals, &executor](auto handler) {
    auto waiter = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Completion is posted to the coroutine's executor, never run on the calling thread.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    waiter->resume = [shared_handler](std::optional<std::string> value) {
      auto handler_executor = asio::get_associated_executor(*shared_handler);
      asio::post(handler_executor, [shared_handler, value = std::move(value)]() mutable {
        auto handler_slot = asio::get_associated_cancellation_slot(*shared_handler);
        if (handler_slot.is_connected()) handler_slot.clear();
        std::move(*shared_handler)(std::move(value));
      });
    };
    if (slot.is_connected()) {
      slot.assign([waiter](asio::cancellation_type) { waiter->complete(std::nullopt); });
    }
    if (callable->makes_coroutine()) {
      // Making the coroutine runs none of its code: it is made here, without a thread hop.
      if (!schedule_call(callable->get(), label, texts, locals, waiter)) {
        waiter->complete(std::nullopt);
      }
      return;
    }
    runtime::submit_blocking(std::make_unique<CallJob>(std::move(callable), label,
                                                       std::move(texts), locals,
                                                       std::move(waiter), executor));
  };
  std::optional<std::string> answer =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::optional<std::string>)>(initiation,
                                                                      asio::use_awaitable);
  // The answer of a call that was running when the task's awaitable was cancelled (the cancel
  // did not wait for it) goes nowhere.
  if (locals && locals->cancel && locals->cancel->stopped()) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  runtime::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return answer;
}

}  // namespace tolvane::python
