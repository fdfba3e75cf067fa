#include "python/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "python/pyref.h"

namespace tolvane::python {
namespace {

std::atomic<bool> finalizing{false};

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

Deferred& deferred() {
  static Deferred* instance = new Deferred;  // left to the process's end, like the objects
  return *instance;
}

PyObject* mark_finalizing(PyObject*, PyObject*) {
  finalizing.store(true);
  Py_RETURN_NONE;
}

PyMethodDef mark_finalizing_def = {"_tolvane_sdk_shutdown", mark_finalizing, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_finalizing() { return finalizing.load(); }

void defer_release(PyRef ref) {
  PyObject* object = ref.release();
  if (object == nullptr) return;
  Deferred& d = deferred();
  std::lock_guard lock(d.mutex);
  d.objects.push_back(object);
}

void release_deferred() {
  std::vector<PyObject*> objects;
  {
    Deferred& d = deferred();
    std::lock_guard lock(d.mutex);
    objects.swap(d.objects);
  }
  if (interpreter_finalizing()) return;
  // A release can run a finaliser that defers more; those wait for the next entry.
  for (PyObject* object : objects) Py_DECREF(object);
}

Gil::Gil() {
  if (interpreter_finalizing()) return;
  state_ = PyGILState_Ensure();
  held_ = true;
}

Gil::~Gil() {
  if (held_) PyGILState_Release(state_);
}

bool watch_interpreter_shutdown() {
  static bool registered = false;
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&mark_finalizing_def, nullptr));
  if (!hook) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

}  // namespace tolvane::python
