#pragma once
// A callback's awaitable runs on its run's event loop, and the run waits for its answer. A
// program may close that loop while the awaitable still waits there: for something the program
// keeps (an application-wide queue, a future), so that its task is never destroyed and never
// answers. Each wait is listed under its loop while it lasts; while any is listed, the loops
// (not the waits: a server may hold a hundred thousand of them on one loop) are looked at every
// half second, and the waits of a loop found closed count as no answer: their runs go on without
// them. Nothing is looked at while nothing waits. Everything here happens under the interpreter
// lock.
#include <Python.h>

#include <cstdint>

namespace tolvane::python {

// Whether the loop says it is closed; one that cannot tell is taken as open. Leaves no error set.
bool loop_is_closed(PyObject* loop);

class LoopWait {
 public:
  LoopWait() = default;
  LoopWait(const LoopWait&) = delete;
  LoopWait& operator=(const LoopWait&) = delete;

  // The wait's loop was found closed; the wait is no longer listed.
  virtual void loop_closed() = 0;

  // Lists the wait under `loop` until it is unwatched, and has the loops looked at.
  void watch(PyObject* loop);
  // Takes it off the list, if it is there. Dropping the list's last wait of a loop drops the
  // reference to the loop the list held, which may run the loop's finaliser.
  void unwatch();

 protected:
  ~LoopWait() { unwatch(); }

 private:
  friend struct LoopWaits;
  LoopWait* previous_ = nullptr;
  LoopWait* next_ = nullptr;
  struct LoopWaits* list_ = nullptr;
  std::uint64_t generation_ = 0;
};

}  // namespace tolvane::python
