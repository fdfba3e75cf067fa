#pragma once
// Taking the interpreter lock from native threads, and the shutdown flag that stops it.
#include <Python.h>

namespace tolvane::python {

// Holds the interpreter lock for its lifetime, unless the interpreter is shutting down, in which
// case it takes nothing and `held()` is false: the caller must then leave Python alone and treat
// the call as having had no answer. Works on any thread, also one that already holds the lock.
// Interpreter exit waits for every Gil taken before it began to be dropped, so a thread never
// loses the lock under its feet: keep a Gil for the Python call alone, never across a wait.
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
  // A Python thread that takes the lock back while the interpreter finalizes is ended there, by
  // an unwinding that must be let through: this destructor may therefore throw it.
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Marks the calling thread as running a callback under an engine lock for its lifetime:
// `release_deferred` then does nothing, since a finaliser must not run there.
class UnderEngineLock {
 public:
  UnderEngineLock();
  UnderEngineLock(const UnderEngineLock&) = delete;
  UnderEngineLock& operator=(const UnderEngineLock&) = delete;
  ~UnderEngineLock();
};

// Registers the hook that marks the start of interpreter shutdown. Called by the module's
// execution; a failure leaves the Python error set and returns false.
bool watch_interpreter_shutdown();

}  // namespace tolvane::python
