#pragma once
// Taking the interpreter lock from native threads, and the shutdown flag that stops it.
#include <Python.h>

namespace tolvane::python {

// Holds the interpreter lock for its lifetime, unless the interpreter is shutting down, in which
// case it takes nothing and `held()` is false: the caller must then leave Python alone and treat
// the call as having had no answer. Works on any thread, also one that already holds the lock.
// It does not run `release_deferred`: it may be taken under an engine lock (the partial
// callback), where no finaliser should run.
class Gil {
 public:
  Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  ~Gil();

  bool held() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Releases the interpreter lock for its lifetime (the calling thread holds it).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Registers the hook that marks the start of interpreter shutdown. Called by the module's
// execution; a failure leaves the Python error set and returns false.
bool watch_interpreter_shutdown();

}  // namespace tolvane::python
