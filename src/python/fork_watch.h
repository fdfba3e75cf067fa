#pragma once
// A Python callback the module calls for its own work (a run's tool, a plain hook, a run's pass
// calling its partial listener) may fork. The child then returns from the callback into the
// module, amid the parent's tasks and locks: nothing is left for it to do there, so it ends as a
// Python program ends: an exception the callback raised (other than SystemExit) is printed as an
// uncaught one is and the status is 1 (a KeyboardInterrupt ends it by SIGINT, as Python does),
// the threads the program started in the child are waited for as Python waits for non-daemon
// threads at exit, its buffered output is written (standard output that cannot be written is
// reported as Python reports it, and the status is 120), and it exits with status 0 or the code
// of a SystemExit, whatever threads the module started in the child meanwhile. No exit handler
// runs, neither the parent's nor one registered in the child, as in multiprocessing's forked
// children.
//
// Which calls end the child is decided by the call, never by the thread it runs on: a listener
// the module calls for the host's own `write_chunk` returns to the host's code in the child,
// which goes on, on whatever thread (a tool's included: that child then ends as the tool
// returns to the module).
#include <Python.h>

#include <cstdint>

namespace tolvane::python {

class ForkWatch {
 public:
  // Just before the call, under the interpreter lock. `ends_child`: whether the call is made for
  // the module's own work, which a child has nothing to return to.
  explicit ForkWatch(bool ends_child = true);

  // Just after the call, under the interpreter lock: in a child forked during a call that ends
  // it, ends the child and never returns. What the call raised is `raised` when it was caught on
  // the way, else the pending exception.
  void end_a_forked_child(PyObject* raised = nullptr) const;

 private:
  bool ends_child_;
  std::uint64_t generation_;
};

}  // namespace tolvane::python
