#include "python/callback_coroutine.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "python/convert.h"
#include "python/glue.h"
#include "python/loop_watch.h"
#include "python/task_locals.h"

namespace tolvane::python {
namespace {

PyTypeObject* coroutine_type = nullptr;


// What the coroutine holds. Its Python references are the collector's to see and clear.
struct Held final : LoopWait {
  // Until the first step: the async def function and its arguments, or the awaitable given.
  PyObject* function = nullptr;
  PyObject* args = nullptr;
  // The awaitable given until the first step; from then on what the task drives (the callback's
  // coroutine, or the iterator of the awaitable's __await__) until it has ended.
  PyObject* awaited = nullptr;
  PyObject* loop = nullptr;
  std::string label;
  // Null once answered.
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<runtime::StopState> stop;
  bool begun = false;
  // While a step runs: code it runs may reach this coroutine again (through the task's
  // get_coro()), and finds it running, as a coroutine of Python's is.
  bool running = false;
  // Once the loop made its task: it is started once.
  bool task_made = false;

  void loop_closed() override { answer(std::nullopt); }

  void answer(std::optional<std::string> text) {
    unwatch();
    if (std::shared_ptr<Waiter> taken = std::move(waiter)) taken->complete(std::move(text));
  }

  bool stopped() const { return stop && stop->stopped(); }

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

// The first step: makes what the task drives. False with the exception set: the run was
// stopped (CancelledError), or making it failed.
bool begin(Held& held) {
  if (held.stopped()) {
    held.close_unstarted();
    PyErr_SetNone(glue.cancelled_error);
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

// The callback's coroutine raised (the exception is set), or the step before it failed: no
// answer. A cancellation goes on to the task, which ends cancelled; anything else is reported
// once, here, and the task ends quietly with None unless it must stop the loop (a
// KeyboardInterrupt or a SystemExit goes on, as asyncio lets it).
PySendResult fail(Held& held, PyObject** result) {
  Py_CLEAR(held.awaited);
  if (PyErr_ExceptionMatches(glue.cancelled_error)) {
    held.answer(std::nullopt);
    return PYGEN_ERROR;
  }
  FetchedError raised = FetchedError::fetch();
  report_failure(held.loop, held.label, raised.value ? raised.value.get() : Py_None);
  held.answer(std::nullopt);
  if (raised.value && !PyErr_GivenExceptionMatches(raised.value.get(), PyExc_Exception)) {
    std::move(raised).restore();
    return PYGEN_ERROR;
  }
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

// Marks the coroutine running for one step.
class Running {
 public:
  explicit Running(Held& held) : held_(held) { held_.running = true; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { held_.running = false; }

 private:
  Held& held_;
};

bool refused_while_running(const Held& held) {
  if (held.running) PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return held.running;
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
  Held& held = held_of(self);
  *result = nullptr;
  if (refused_while_running(held)) return PYGEN_ERROR;
  if (held.begun && held.awaited == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  PySendResult status = PYGEN_ERROR;
  {
    const Running running(held);
    if (held.begun || begin(held)) {
      // Held for the step: whatever the step runs may let go of this coroutine's reference.
      PyObject* driven = Py_NewRef(held.awaited);
      status = PyIter_Send(driven, value, result);
      Py_DECREF(driven);
    }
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
  PySendResult status = coroutine_am_send(self, value, &result);
  return as_method_result(status, result);
}

// Raises what throw() was given: an exception, or its type (and value).
void raise_thrown(PyObject* args) {
  PyObject* thrown = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : Py_None;
  PyObject* value = PyTuple_Size(args) > 1 ? PyTuple_GetItem(args, 1) : Py_None;
  if (PyExceptionInstance_Check(thrown)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown)), thrown);
  } else if (PyExceptionClass_Check(thrown)) {
    PyErr_SetObject(thrown, value == Py_None ? nullptr : value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

PyObject* coroutine_throw(PyObject* self, PyObject* args) {
  Held& held = held_of(self);
  if (refused_while_running(held)) return nullptr;
  PyObject* result = nullptr;
  if (!held.begun) {
    // Thrown into before its first step (its task cancelled at once): it ends with the
    // exception, as a coroutine does, having started nothing.
    held.close_unstarted();
    raise_thrown(args);
    return as_method_result(fail(held, &result), result);
  }
  if (held.awaited == nullptr) {
    raise_thrown(args);  // ended: the exception comes back, as from an ended coroutine
    return nullptr;
  }
  PySendResult status = PYGEN_ERROR;
  {
    const Running running(held);
    PyObject* driven = Py_NewRef(held.awaited);
    PyRef method = PyRef::steal(PyObject_GetAttr(driven, glue.throw_name));
    if (!method) {
      PyErr_Clear();
      raise_thrown(args);  // an iterator without throw() ends, the exception raised here
    } else {
      result = PyObject_Call(method.get(), args, nullptr);
    }
    if (result != nullptr) {
      status = PYGEN_NEXT;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      FetchedError stop = FetchedError::fetch();
      result = stop.value ? PyObject_GetAttr(stop.value.get(), glue.value_name) : nullptr;
      if (result == nullptr) {
        PyErr_Clear();
        result = Py_NewRef(Py_None);
      }
      status = PYGEN_RETURN;
    }
    method.reset();
    Py_DECREF(driven);
  }
  return as_method_result(step_ended(held, status, &result), result);
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  Held& held = held_of(self);
  if (refused_while_running(held)) return nullptr;
  bool failed = false;
  if (!held.begun) {
    held.close_unstarted();
  } else if (PyObject* driven = std::exchange(held.awaited, nullptr)) {
    const Running running(held);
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
  PySendResult status = coroutine_am_send(self, Py_None, &result);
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
  }
  Py_XDECREF(task);  // the loop keeps it while it runs, as it keeps every task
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
  return 0;
}

int coroutine_clear(PyObject* self) {
  Held& held = held_of(self);
  if (!held.begun) held.close_unstarted();
  Py_CLEAR(held.function);
  Py_CLEAR(held.args);
  Py_CLEAR(held.awaited);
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

void await_on_loop(PyObject* loop, PyObject* context, std::string_view label, PyRef function,
                   PyRef args, PyRef awaitable, std::shared_ptr<Waiter> waiter,
                   std::shared_ptr<runtime::StopState> stop) {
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
  held.waiter = std::move(waiter);
  held.stop = std::move(stop);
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
