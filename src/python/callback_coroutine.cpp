#include "python/callback_coroutine.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/convert.h"
#include "python/glue.h"
#include "python/loop_watch.h"
#include "python/task_locals.h"
#include "runtime/fork.h"

namespace tolvane::python {
namespace {

PyTypeObject* coroutine_type = nullptr;


// What the coroutine holds. Its Python references are the collector's to see and clear.
struct Held final : LoopWait, runtime::HostWait {
  // Until the first step: the async def function and its arguments, or the awaitable given.
  PyObject* function = nullptr;
  PyObject* args = nullptr;
  // The awaitable given until the first step; from then on what the task drives (the callback's
  // coroutine, or the iterator of the awaitable's __await__) until it has ended.
  PyObject* awaited = nullptr;
  PyObject* loop = nullptr;
  // The task the loop runs it as, while the run waits for it: a stop of the run takes it from
  // here to cancel it.
  PyObject* task = nullptr;
  std::string label;
  // Null once answered.
  std::shared_ptr<Waiter> waiter;
  // The process the wait is in, as its waiter's: kept here too, where a stop of the run, which
  // walks many waits, looks without reaching the waiter.
  std::uint64_t generation = 0;
  std::shared_ptr<TaskCancel> stop;
  bool begun = false;
  // While a step runs: code it runs may reach this coroutine again (through the task's
  // get_coro()), and finds it running, as a coroutine of Python's is.
  bool running = false;
  // Once the loop made its task: it is started once.
  bool task_made = false;

  void loop_closed() override { answer(std::nullopt); }

  // The run waits no more. The task goes last: it may hold the last reference to this
  // coroutine, which must not be touched after (whoever calls this holds one, but for the
  // look at closed loops).
  void answer(std::optional<std::string> text) {
    unwatch();
    if (stop) stop->unlist(*this);
    PyObject* made = std::exchange(task, nullptr);
    if (std::shared_ptr<Waiter> taken = std::move(waiter)) taken->complete(std::move(text));
    Py_XDECREF(made);
  }

  bool stopped() const { return stop && stop->stopped(); }
  bool ended() const { return begun && awaited == nullptr; }

  // Nothing will start: a coroutine given is closed unstarted, never left "never awaited".
  void close_unstarted() {
    begun = true;
    Py_CLEAR(function);
    Py_CLEAR(args);
    PyObject* given = std::exchange(awaited, nullptr);
    if (given == nullptr) return;
    if (Py_TYPE(given) == reinterpret_cast<PyTypeObject*>(glue.coroutine_type)) {
      PyObject* closed = PyObject_CallMethodObjArgs(given, glue.close_name, nullptr);
      if (closed == nullptr) PyErr_Clear();
      Py_XDECREF(closed);
    }
    Py_DECREF(given);
  }
};

struct CallbackCoroutine {
  PyObject_HEAD
  Held held;
};

Held& held_of(PyObject* self) { return reinterpret_cast<CallbackCoroutine*>(self)->held; }

// The CancelledError a stop of the run raises, carrying the stop's message when it has one.
void raise_cancelled(const Held& held) {
  PyObject* message = held.stop ? held.stop->message.get() : nullptr;
  if (message == nullptr) {
    PyErr_SetNone(glue.cancelled_error);
    return;
  }
  PyRef error = PyRef::steal(PyObject_CallFunctionObjArgs(glue.cancelled_error, message, nullptr));
  if (error) PyErr_SetObject(glue.cancelled_error, error.get());
}

// Cancels the task with the stop's message, on the task's loop's own thread. Python code of the
// task's (a Task subclass, the future it awaits) may run meanwhile, and end the run's wait.
void cancel_task_here(PyObject* task, PyObject* message) {
  // (Without a message, the argument list ends at it.)
  PyObject* cancelled = PyObject_CallMethodObjArgs(task, glue.cancel_name, message, nullptr);
  Py_XDECREF(cancelled);
  PyErr_Clear();
}

// The first step: makes what the task drives. False with the exception set: the run was
// stopped (CancelledError), or making it failed.
bool begin(Held& held) {
  if (held.stopped()) {
    held.close_unstarted();
    raise_cancelled(held);
    return false;
  }
  held.begun = true;
  PyObject* made = nullptr;
  if (held.function != nullptr) {
    made = PyObject_Call(held.function, held.args, nullptr);
    Py_CLEAR(held.function);
    Py_CLEAR(held.args);
  } else {
    made = std::exchange(held.awaited, nullptr);
  }
  if (made == nullptr) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(made));
  if (type == glue.coroutine_type || type == glue.generator_type) {
    held.awaited = made;  // driven as it is, as `await` drives it
    return true;
  }
  held.awaited = PyObject_CallMethodObjArgs(made, glue.await_name, nullptr);
  Py_DECREF(made);
  return held.awaited != nullptr;
}

bool ends_the_loop(PyObject* exception) {
  return PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) != 0 ||
         PyErr_GivenExceptionMatches(exception, PyExc_SystemExit) != 0;
}

// The callback's coroutine raised (the exception is set), or the step before it failed: no
// answer. A cancellation goes on to the task, which ends cancelled. Anything else is reported
// once, here, and the task ends quietly with None: it is the module's own, and nobody would
// retrieve an exception it held. A KeyboardInterrupt or SystemExit still goes on out of the
// loop, as asyncio lets it, raised there by a handle of its own.
PySendResult fail(Held& held, PyObject** result) {
  FetchedError raised = FetchedError::fetch();
  Py_CLEAR(held.awaited);
  PyObject* exception = raised.value ? raised.value.get() : Py_None;
  if (PyErr_GivenExceptionMatches(exception, glue.cancelled_error)) {
    held.answer(std::nullopt);
    std::move(raised).restore();
    return PYGEN_ERROR;
  }
  report_failure(held.loop, held.label, exception);
  if (ends_the_loop(exception)) {
    PyObject* queued =
        PyObject_CallFunctionObjArgs(glue.raise_out_of_loop, held.loop, exception, nullptr);
    Py_XDECREF(queued);
    PyErr_Clear();
  }
  held.answer(std::nullopt);
  *result = Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// What one step of the callback's coroutine came to, for the task.
PySendResult step_ended(Held& held, PySendResult status, PyObject** result) {
  if (status == PYGEN_NEXT) return status;
  if (status == PYGEN_ERROR) return fail(held, result);
  Py_CLEAR(held.awaited);
  std::optional<std::string> text = answer_of(*result);
  Py_DECREF(*result);
  *result = Py_NewRef(Py_None);
  held.answer(std::move(text));
  return PYGEN_RETURN;
}

// Holds the coroutine through one entry, marked running: whatever the entry runs may let go of
// the task, and with it of the coroutine, or reach the coroutine again.
class Entered {
 public:
  explicit Entered(PyObject* self) : self_(Py_NewRef(self)), held_(held_of(self)) {
    held_.running = true;
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered() {
    held_.running = false;
    Py_DECREF(self_);
  }

 private:
  PyObject* self_;
  Held& held_;
};

// Refuses an entry as Python refuses one into a coroutine that is running or has ended.
bool refused(const Held& held) {
  if (held.running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  } else if (held.ended()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  } else {
    return false;
  }
  return true;
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
  Held& held = held_of(self);
  *result = nullptr;
  if (refused(held)) return PYGEN_ERROR;
  if (!held.begun && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return PYGEN_ERROR;
  }
  const Entered entered(self);
  PySendResult status = PYGEN_ERROR;
  if (held.begun || begin(held)) {
    // Held for the step: whatever the step runs may let go of this coroutine's reference.
    PyObject* driven = Py_NewRef(held.awaited);
    status = PyIter_Send(driven, value, result);
    Py_DECREF(driven);
  }
  return step_ended(held, status, result);
}

// A step's outcome as a method gives it: the value yielded, or StopIteration on return.
PyObject* as_method_result(PySendResult status, PyObject* result) {
  if (status == PYGEN_NEXT) return result;
  if (status == PYGEN_RETURN) {
    Py_DECREF(result);
    PyErr_SetNone(PyExc_StopIteration);
  }
  return nullptr;
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  const PySendResult status = coroutine_am_send(self, value, &result);
  return as_method_result(status, result);
}

// What throw() was given, checked as a coroutine's throw() checks it before anything happens,
// as an exception instance: an exception, or its type and optionally a value (a traceback, the
// deprecated third argument, is left to the coroutine thrown into). Null with a TypeError set
// when it is no exception.
PyObject* thrown_exception(PyObject* args) {
  const Py_ssize_t count = PyTuple_Size(args);
  if (count < 1 || count > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected %s, got %zd",
                 count < 1 ? "at least 1 argument" : "at most 3 arguments", count);
    return nullptr;
  }
  PyObject* thrown = PyTuple_GetItem(args, 0);
  PyObject* value = count > 1 ? PyTuple_GetItem(args, 1) : nullptr;
  if (PyExceptionInstance_Check(thrown)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    return Py_NewRef(thrown);
  }
  if (!PyExceptionClass_Check(thrown)) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(thrown)));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %U",
                 name.get());
    return nullptr;
  }
  // Made as raising the class with that value makes it (a failure to make it is what is thrown).
  PyObject* type = Py_NewRef(thrown);
  PyObject* made = value != nullptr ? Py_NewRef(value) : nullptr;
  PyObject* traceback = nullptr;
  PyErr_NormalizeException(&type, &made, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return made;
}

void raise_exception(PyObject* exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
}

// The exception thrown into what the task drives, as `await` passes a throw() on: to its
// throw(), or, for an iterator without one, raised at the await itself (a GeneratorExit closes
// the iterator first, as Python closes one it delegates to).
PySendResult throw_into(PyObject* driven, PyObject* args, PyObject* exception,
                        PyObject** result) {
  PyRef method = PyRef::steal(PyObject_GetAttr(driven, glue.throw_name));
  if (!method) {
    PyErr_Clear();
    if (PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit)) {
      PyRef closed = PyRef::steal(PyObject_CallMethodObjArgs(driven, glue.close_name, nullptr));
      if (!closed && !PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
      PyErr_Clear();
    }
    raise_exception(exception);
    return PYGEN_ERROR;
  }
  *result = PyObject_Call(method.get(), args, nullptr);
  if (*result != nullptr) return PYGEN_NEXT;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
  FetchedError stop = FetchedError::fetch();
  *result = stop.value ? PyObject_GetAttr(stop.value.get(), glue.value_name) : nullptr;
  if (*result == nullptr) {
    PyErr_Clear();
    *result = Py_NewRef(Py_None);
  }
  return PYGEN_RETURN;
}

PyObject* coroutine_throw(PyObject* self, PyObject* args) {
  Held& held = held_of(self);
  if (refused(held)) return nullptr;
  PyRef exception = PyRef::steal(thrown_exception(args));
  if (!exception) return nullptr;
  const Entered entered(self);
  PyObject* result = nullptr;
  PySendResult status = PYGEN_ERROR;
  if (!held.begun) {
    // Thrown into before its first step (its task cancelled at once): it ends with the
    // exception, as a coroutine does, having started nothing.
    held.close_unstarted();
    raise_exception(exception.get());
  } else {
    PyObject* driven = Py_NewRef(held.awaited);
    status = throw_into(driven, args, exception.get(), &result);
    Py_DECREF(driven);
  }
  const PySendResult ended = step_ended(held, status, &result);
  return as_method_result(ended, result);
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  Held& held = held_of(self);
  if (held.running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  const Entered entered(self);
  bool failed = false;
  if (!held.begun) {
    held.close_unstarted();
  } else if (PyObject* driven = std::exchange(held.awaited, nullptr)) {
    PyObject* closed = PyObject_CallMethodObjArgs(driven, glue.close_name, nullptr);
    if (closed == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();  // an iterator without close() has nothing to close
    } else if (closed == nullptr) {
      failed = true;  // its error goes on to whoever closed this
    }
    Py_XDECREF(closed);
    Py_DECREF(driven);
  }
  held.answer(std::nullopt);
  if (failed) return nullptr;
  Py_RETURN_NONE;
}

PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coroutine_await_method(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* coroutine_next(PyObject* self) {
  PyObject* result = nullptr;
  const PySendResult status = coroutine_am_send(self, Py_None, &result);
  if (status == PYGEN_RETURN) {
    Py_DECREF(result);  // always None: exhausted, without an exception
    return nullptr;
  }
  return status == PYGEN_NEXT ? result : nullptr;
}

// Called by the loop, in the run's context: creates the task, which copies that context, unless
// the run was stopped or nobody waits any more. A function of its own, not the coroutine's call:
// a loop in debug mode refuses a coroutine as a callback.
PyObject* coroutine_start(PyObject* self, PyObject*) {
  Held& held = held_of(self);
  if (held.task_made || !held.waiter) Py_RETURN_NONE;
  held.task_made = true;
  if (held.stopped()) {
    held.close_unstarted();
    held.answer(std::nullopt);
    Py_RETURN_NONE;
  }
  PyObject* task = PyObject_CallMethodObjArgs(held.loop, glue.create_task_name, self, nullptr);
  if (task == nullptr) {
    FetchedError raised = FetchedError::fetch();
    held.close_unstarted();
    report_failure(held.loop, held.label, raised.value ? raised.value.get() : Py_None);
    held.answer(std::nullopt);
    Py_RETURN_NONE;
  }
  // Nobody awaits the module's task: asyncio has nothing to tell of it when its loop is closed
  // with it pending.
  if (PyObject_SetAttr(task, glue.log_destroy_pending_name, Py_False) < 0) PyErr_Clear();
  // Kept while the run waits for it, for a stop of the run to cancel; the loop keeps it while it
  // runs, as it keeps every task. A task factory that runs a task's first step at once (an eager
  // one) may have run this one to its end already.
  if (!held.waiter) {
    Py_DECREF(task);
    Py_RETURN_NONE;
  }
  // A stop that came while that first step ran (the callback cancelled its run, or another
  // thread did) found no task to cancel: it is cancelled now, at its first await, and not kept.
  if (held.stopped()) {
    cancel_task_here(task, held.stop->message.get());
    Py_DECREF(task);
  } else {
    held.task = task;
  }
  Py_RETURN_NONE;
}

// The callback's names, for asyncio's word on its task.
PyObject* coroutine_name(PyObject* self, void* attribute) {
  const Held& held = held_of(self);
  PyObject* named = held.function != nullptr ? held.function : held.awaited;
  if (named != nullptr) {
    if (PyObject* name = PyObject_GetAttrString(named, static_cast<const char*>(attribute))) {
      return name;
    }
    PyErr_Clear();
  }
  return PyUnicode_FromString("callback");
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const Held& held = held_of(self);
  Py_VISIT(held.function);
  Py_VISIT(held.args);
  Py_VISIT(held.awaited);
  Py_VISIT(held.loop);
  Py_VISIT(held.task);
  return 0;
}

int coroutine_clear(PyObject* self) {
  Held& held = held_of(self);
  if (!held.begun) held.close_unstarted();
  Py_CLEAR(held.function);
  Py_CLEAR(held.args);
  Py_CLEAR(held.awaited);
  Py_CLEAR(held.task);
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Held& held = held_of(self);
  {
    // Dropped without an answer (its loop closed with it queued, its task destroyed pending):
    // no answer. It may go while an exception is on its way.
    FetchedError pending = FetchedError::fetch(false);
    if (!held.begun) held.close_unstarted();
    held.answer(std::nullopt);
    PyErr_Clear();
    std::move(pending).restore();
  }
  Py_CLEAR(held.function);
  Py_CLEAR(held.args);
  Py_CLEAR(held.awaited);
  Py_CLEAR(held.loop);
  held.~Held();
  auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyMethodDef start_def = {"start", coroutine_start, METH_NOARGS, nullptr};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", coroutine_throw, METH_VARARGS, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {"__await__", coroutine_await_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", coroutine_name, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", coroutine_name, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(coroutine_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_next)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {0, nullptr},
};

// A coroutine as asyncio knows one (send, throw, close and __await__), made only here.
PyType_Spec coroutine_spec = {
    "_tolvane_sdk.CallbackCoroutine",
    sizeof(CallbackCoroutine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

}  // namespace

bool init_callback_coroutine() {
  if (coroutine_type == nullptr) {
    coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
  }
  return coroutine_type != nullptr;
}

void cancel_callbacks_of(TaskCancel& stop, PyObject* running) {
  // Found first: cancelling runs Python code, during which other threads may end waits of the
  // list. Each task is taken from its wait, which keeps it only for this cancel, so it is
  // cancelled once. The references are raw: this thread holds the interpreter lock throughout,
  // and a PyRef would take it again to let go, with the module's entry lock, for every wait.
  struct Found {
    PyObject* loop;
    PyObject* task;
  };
  std::vector<Found> found;
  for (runtime::HostWait* wait = stop.host_waits; wait != nullptr; wait = wait->next_listed()) {
    auto& held = static_cast<Held&>(*wait);
    // A wait of the parent's, in a forked child, waits in no loop of the child's.
    if (held.task != nullptr && held.waiter && held.generation == runtime::fork_generation()) {
      found.push_back({Py_NewRef(held.loop), std::exchange(held.task, nullptr)});
    }
  }
  if (found.empty()) return;
  // On the loop's own thread the task is cancelled at once, as a task cancels what it awaits:
  // handing it to the loop by call_soon_threadsafe would write to the loop's self-pipe, a
  // system call that lets the runtime's threads take the interpreter lock, for every callback.
  PyObject* message = stop.message.get();
  for (const auto& [loop, task] : found) {
    if (loop == running) {
      cancel_task_here(task, message);
    } else {
      // (Without a message, the argument list ends at the cancel.)
      PyObject* cancel = PyObject_GetAttr(task, glue.cancel_name);
      PyObject* queued =
          cancel != nullptr ? PyObject_CallMethodObjArgs(loop, glue.call_soon_threadsafe_name,
                                                         cancel, message, nullptr)
                            : nullptr;
      Py_XDECREF(queued);
      Py_XDECREF(cancel);
      PyErr_Clear();  // a closed loop: its waits end with it
    }
    Py_DECREF(task);
    Py_DECREF(loop);
  }
}

void await_on_loop(PyObject* loop, PyObject* context, std::string_view label, PyRef function,
                   PyRef args, PyRef awaitable, std::shared_ptr<Waiter> waiter,
                   std::shared_ptr<TaskCancel> stop) {
  auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(coroutine_type, Py_tp_alloc));
  PyRef self = PyRef::steal(alloc(coroutine_type, 0));
  if (!self) {
    PyErr_Clear();
    waiter->complete(std::nullopt);
    return;
  }
  Held& held = *new (&held_of(self.get())) Held;
  held.function = function.release();
  held.args = args.release();
  held.awaited = awaitable.release();
  held.loop = Py_NewRef(loop);
  held.label = label;
  held.generation = waiter->generation;
  held.waiter = std::move(waiter);
  held.stop = std::move(stop);
  if (held.stop) held.stop->list(held);
  // Listed before the loop may take it: the loop's thread may run it as soon as it is handed
  // over.
  held.watch(loop);
  PyRef method = PyRef::steal(PyObject_GetAttr(loop, glue.call_soon_threadsafe_name));
  PyRef start = PyRef::steal(PyCFunction_New(&start_def, self.get()));
  PyRef call_args = start ? PyRef::steal(PyTuple_Pack(1, start.get())) : PyRef();
  PyRef keywords = PyRef::steal(PyDict_New());
  PyRef handle;
  if (method && call_args && keywords &&
      PyDict_SetItem(keywords.get(), glue.context_name, context) == 0) {
    handle = PyRef::steal(PyObject_Call(method.get(), call_args.get(), keywords.get()));
  }
  // Not handed over (the loop is closed), or closed while the handle was queued: a close may
  // clear the queue before the handle lands there. Nobody will run it.
  if (!handle || loop_is_closed(loop)) {
    held.close_unstarted();
    held.answer(std::nullopt);
  }
  PyErr_Clear();
}

}  // namespace tolvane::python
