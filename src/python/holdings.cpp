#include "python/holdings.h"

#include <utility>
#include <vector>

namespace tolvane::python {

std::shared_ptr<KeptCallable> Holdings::keep(PyObject* callable) {
  Py_INCREF(callable);
  auto kept = std::make_shared<KeptCallable>(shared_from_this(), callable);
  std::lock_guard lock(mutex_);
  kept_.insert(kept.get());
  return kept;
}

int Holdings::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(mutex_);
  for (const KeptCallable* kept : kept_) Py_VISIT(kept->callable_);
  return 0;
}

void Holdings::clear() {
  std::vector<PyObject*> released;
  {
    std::lock_guard lock(mutex_);
    for (KeptCallable* kept : kept_) {
      if (kept->callable_ != nullptr) released.push_back(std::exchange(kept->callable_, nullptr));
    }
  }
  // After the lock: a release may run a finaliser that drops an adapter, which takes it.
  for (PyObject* callable : released) Py_DECREF(callable);
}

KeptCallable::~KeptCallable() {
  PyObject* callable = nullptr;
  {
    std::lock_guard lock(holdings_->mutex_);
    holdings_->kept_.erase(this);
    callable = std::exchange(callable_, nullptr);
  }
  // Possibly under an engine lock: released at the module's next entry into Python.
  if (callable != nullptr) defer_release(PyRef::steal(callable));
}

}  // namespace tolvane::python
