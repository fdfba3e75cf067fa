#pragma once
// A Python callback called on one of the module's threads (a tool or a plain hook on a blocking
// thread, a partial listener on a runtime thread) may fork. The child then returns from the
// callback on that thread, its only one, amid the parent's tasks and locks: nothing is left for
// it to do there, so it ends, as a process whose work is done ends: the threads the program
// started in the child are waited for as Python waits for non-daemon threads at exit, its
// buffered output is written, and it exits with status 0 (or the code of a SystemExit the
// callback raised), whatever threads the module started in the child meanwhile. Called by the
// host (a partial listener fed by write_chunk), the child's host code goes on from there instead.
#include <Python.h>

#include <cstdint>

namespace tolvane::python {

class ForkWatch {
 public:
  // Just before the call, under the interpreter lock.
  ForkWatch();

  // Just after the call, under the interpreter lock: in a child forked during the call on a
  // thread of the module's, ends the child and never returns. What the call raised is `raised`
  // when it was caught on the way, else the pending exception.
  void end_a_forked_child(PyObject* raised = nullptr) const;

 private:
  bool module_thread_;
  std::uint64_t generation_;
};

}  // namespace tolvane::python
