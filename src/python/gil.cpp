#include "python/gil.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "python/pyref.h"
#include "runtime/fork.h"
#include "runtime/pool.h"

namespace tolvane::python {
namespace {

// Who is inside Python on the module's behalf. Once the interpreter finalizes, a thread that
// waits for the interpreter lock is ended on the spot (pthread_exit), unwinding through whatever
// native frames it has: our destructors would then release a lock the thread never got back. So
// shutdown is a handshake: the atexit hook closes the door and waits, without the lock, until
// every thread that came in before has left; finalization starts only after that.
struct Entries {
  std::mutex mutex;
  std::condition_variable left;
  std::size_t inside = 0;
  std::atomic<bool> closed{false};  // written under the mutex, read without it
};

// How many of the entries are this thread's own (entries nest: a tool may call back into us).
thread_local std::size_t own_entries = 0;

// Set while a thread runs a callback under an engine lock: releases wait until it has left.
thread_local std::size_t under_engine_lock = 0;

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

Entries* current_entries = new Entries;  // threads may still consult it while the process ends
Deferred* current_deferred = new Deferred;  // left to the process's end, like the objects

// In a forked child only the thread that forked is left, so only its own entries are inside:
// the exit must not wait for threads that stayed in the parent, nor take a lock one of them
// held at the fork. The parent's records are leaked there, with the references deferred in
// them: their objects are the parent's copies, and the list may have been half written.
void renew_entries_in_child() {
  auto* entries = new Entries;
  entries->inside = own_entries;
  entries->closed.store(current_entries->closed.load());
  current_entries = entries;
  current_deferred = new Deferred;
}

[[maybe_unused]] const bool entries_renewed = (runtime::renew_in_child(&renew_entries_in_child),
                                               true);

Entries& entries() { return *current_entries; }

Deferred& deferred() { return *current_deferred; }

PyObject* close_at_exit(PyObject*, PyObject*) {
  Entries& e = entries();
  {
    std::lock_guard lock(e.mutex);
    e.closed.store(true);
  }
  Py_BEGIN_ALLOW_THREADS
  {
    // Let go before taking the interpreter lock back: a thread that holds it (a daemon thread
    // calling into the module) may be about to take this one.
    std::unique_lock lock(e.mutex);
    e.left.wait(lock, [&e] { return e.inside == own_entries; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_at_exit_def = {"_tolvane_sdk_shutdown", close_at_exit, METH_NOARGS, nullptr};

// A thread that Python does not know gets a thread state at each entry, dropped again when it
// leaves: an allocation and a fresh stack for Python frames, mapped in and out, at every call.
// The runtime's threads, which live as long as the process and call into Python at every
// streamed chunk (the partial handler), keep the state of their first entry: an entry of their
// own that never leaves. The interpreter frees the states at its end, when the door is closed.
// Called with the lock taken, for a thread that had no state before: asking a thread Python
// knows whether it is the runtime's would start the runtime's threads.
void keep_thread_state() {
  thread_local enum { Unknown, Kept, Passing } thread = Unknown;
  if (thread != Unknown) return;
  thread = runtime::on_pool_thread() ? Kept : Passing;
  if (thread == Kept) (void)PyGILState_Ensure();
}

}  // namespace

bool interpreter_finalizing() { return entries().closed.load(); }

void release_reference(PyObject* object) {
  Gil gil;
  if (gil.held()) Py_DECREF(object);
}

void defer_release(PyRef ref) {
  PyObject* object = ref.release();
  if (object == nullptr) return;
  Deferred& d = deferred();
  std::lock_guard lock(d.mutex);
  d.objects.push_back(object);
}

void release_deferred() {
  if (under_engine_lock > 0) return;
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
  {
    Entries& e = entries();
    std::lock_guard lock(e.mutex);
    if (e.closed.load()) return;
    ++e.inside;
  }
  ++own_entries;
  const bool stateless = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  held_ = true;
  if (stateless) keep_thread_state();
}

Gil::~Gil() {
  if (!held_) return;
  PyGILState_Release(state_);
  --own_entries;
  Entries& e = entries();
  {
    std::lock_guard lock(e.mutex);
    --e.inside;
  }
  e.left.notify_all();
}

UnderEngineLock::UnderEngineLock() { ++under_engine_lock; }
UnderEngineLock::~UnderEngineLock() { --under_engine_lock; }

bool watch_interpreter_shutdown() {
  static bool registered = false;
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&close_at_exit_def, nullptr));
  if (!hook) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

}  // namespace tolvane::python
