#include "python/fork_watch.h"

#include <unistd.h>

#include <cstdio>

#include "python/convert.h"
#include "python/glue.h"
#include "python/pyref.h"
#include "runtime/blocking.h"
#include "runtime/fork.h"
#include "runtime/pool.h"

namespace tolvane::python {

ForkWatch::ForkWatch()
    : module_thread_(runtime::on_blocking_thread() || runtime::on_pool_thread()),
      generation_(runtime::fork_generation()) {}

void ForkWatch::end_a_forked_child(PyObject* raised) const {
  if (!module_thread_ || runtime::fork_generation() == generation_) return;
  FetchedError pending = FetchedError::fetch();
  if (raised == nullptr) raised = pending.value ? pending.value.get() : Py_None;
  PyRef code =
      PyRef::steal(PyObject_CallFunctionObjArgs(glue.end_forked_child, raised, nullptr));
  int status = 0;
  if (code && PyLong_Check(code.get())) {
    status = static_cast<int>(PyLong_AsLong(code.get()));
  }
  PyErr_Clear();
  // What native code wrote through stdio; the interpreter's own streams are flushed by the glue.
  std::fflush(nullptr);
  // Not exit(): the exit handlers and destructors of every library would run amid the parent's
  // state and beside whatever threads the module started in the child.
  _exit(status);
}

}  // namespace tolvane::python
