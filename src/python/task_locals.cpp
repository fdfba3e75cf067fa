#include "python/task_locals.h"

#include <mutex>
#include <string>
#include <vector>

#include "python/convert.h"
#include "python/glue.h"
#include "runtime/blocking.h"
#include "runtime/fork.h"
#include "runtime/pool.h"

namespace tolvane::python {
namespace {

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

}  // namespace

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

namespace detail {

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

}  // namespace detail

void report_raised(std::string_view label) {
  FetchedError error = FetchedError::fetch();
  if (!error.value) return;
  PyRef loop = report_loop();
  if (loop) report_failure(loop.get(), label, error.value.get());
  PyErr_Clear();
  // What was raised may hold anything; it goes once no engine lock is held.
  defer_release(std::move(error.type));
  defer_release(std::move(error.value));
  defer_release(std::move(error.traceback));
}

void report_failure(PyObject* loop, std::string_view label, PyObject* exception) {
  PyRef message = text_to_python(std::string(label) + " raised");
  if (message) {
    PyRef done = PyRef::steal(
        PyObject_CallFunctionObjArgs(glue.report, loop, message.get(), exception, nullptr));
  }
  PyErr_Clear();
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

namespace {

// `arguments`, the function first, handed to the run() of a copy of `context`.
PyRef run_in_copy_of(PyObject* context, PyObject* arguments) {
  PyRef copy = PyRef::steal(PyObject_CallMethodObjArgs(context, glue.copy_name, nullptr));
  if (!copy) return PyRef();
  PyRef run = PyRef::steal(PyObject_GetAttr(copy.get(), glue.run_name));
  if (!run) return PyRef();
  return PyRef::steal(PyObject_Call(run.get(), arguments, nullptr));
}

}  // namespace

PyRef call_in_copy_of(PyObject* context, PyObject* function,
                      std::initializer_list<PyObject*> args) {
  // One tuple of the arguments, led by the function when the context's run() is to call it.
  const Py_ssize_t lead = context != nullptr ? 1 : 0;
  PyRef arguments = PyRef::steal(PyTuple_New(lead + static_cast<Py_ssize_t>(args.size())));
  if (!arguments) return PyRef();
  Py_ssize_t at = 0;
  if (context != nullptr) {
    Py_INCREF(function);
    PyTuple_SetItem(arguments.get(), at++, function);
  }
  for (PyObject* arg : args) {
    Py_INCREF(arg);
    PyTuple_SetItem(arguments.get(), at++, arg);
  }
  if (context == nullptr) return PyRef::steal(PyObject_Call(function, arguments.get(), nullptr));
  return run_in_copy_of(context, arguments.get());
}

PyRef call_in_copy_of(PyObject* context, PyObject* function, PyObject* args) {
  if (context == nullptr) return PyRef::steal(PyObject_Call(function, args, nullptr));
  const Py_ssize_t count = PyTuple_Size(args);
  PyRef arguments = PyRef::steal(PyTuple_New(count + 1));
  if (!arguments) return PyRef();
  Py_INCREF(function);
  PyTuple_SetItem(arguments.get(), 0, function);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* arg = PyTuple_GetItem(args, i);
    Py_INCREF(arg);
    PyTuple_SetItem(arguments.get(), i + 1, arg);
  }
  return run_in_copy_of(context, arguments.get());
}

}  // namespace tolvane::python
