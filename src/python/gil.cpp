#include "python/gil.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "python/convert.h"
#include "python/glue.h"
#include "python/pyref.h"
#include "runtime/blocking.h"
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

// Comes in through the door: false, and nothing changed, once it has closed.
bool enter() {
  Entries& e = entries();
  {
    std::lock_guard lock(e.mutex);
    if (e.closed.load()) return false;
    ++e.inside;
  }
  ++own_entries;
  return true;
}

void leave() {
  --own_entries;
  Entries& e = entries();
  {
    std::lock_guard lock(e.mutex);
    --e.inside;
  }
  e.left.notify_all();
}

// Gives a thread of the module's its name in Python's list of threads. Under the interpreter lock,
// on a thread entering Python for the first time, which has no exception pending.
void name_thread(const char* kind) {
  if (glue.name_thread == nullptr) return;
  PyRef kind_text = PyRef::steal(PyUnicode_FromString(kind));
  PyRef done = kind_text ? PyRef::steal(PyObject_CallFunctionObjArgs(
                                           glue.name_thread, kind_text.get(), nullptr))
                         : PyRef();
  if (!done) PyErr_Clear();
}

// Lets go of the state a blocking thread kept, as the thread retires: it leaves the entry it
// kept, the last, which clears the state (the thread's threading.local values go, which may run
// Python code) and deletes it. Once the door has closed the state is left alone: the interpreter
// frees it at its end.
void release_kept_state() {
  if (!enter()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (glue.forget_thread != nullptr) {
    PyRef done = PyRef::steal(PyObject_CallNoArgs(glue.forget_thread));
    if (!done) PyErr_Clear();
  }
  PyGILState_Release(PyGILState_LOCKED);  // the entry kept since the first
  PyGILState_Release(state);              // the last: the state goes, and the lock with it
  leave();
}

// A thread that Python does not know gets a thread state at its first entry. A passing thread (a
// thread of the host's, a workflow's thread for one tool call) drops it again when it leaves. The
// module's own threads keep it, by an entry of their own that never leaves: a new state costs an
// allocation and a fresh stack for Python frames, mapped in and out, more than a short call
// itself, and `threading.local` would forget between calls, where it remembers on the threads
// of a Python thread pool. The runtime's threads keep theirs as long as the process lives (they
// call into Python at every streamed chunk, the partial handler); a blocking thread until it
// retires. The interpreter frees the states still kept at its end, when the door is closed.
// Called with the lock taken, for a thread that had no state before (a thread Python knew
// already is the host's own). The module's threads are named in threading's list as they keep
// their states, and leave it as they retire.
void keep_thread_state() {
  thread_local enum { Unknown, Kept, Passing } thread = Unknown;
  if (thread != Unknown) return;
  const char* kind = nullptr;
  if (runtime::at_blocking_thread_retirement(&release_kept_state)) {
    kind = "blocking";
  } else if (runtime::on_pool_thread()) {
    kind = "runtime";
  }
  thread = kind != nullptr ? Kept : Passing;
  if (kind == nullptr) return;
  (void)PyGILState_Ensure();
  name_thread(kind);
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

void release_deferred_keeping_error() {
  FetchedError pending = FetchedError::fetch(/*normalize=*/false);
  release_deferred();
  std::move(pending).restore();
}

Gil::Gil() {
  if (!enter()) return;
  const bool stateless = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  held_ = true;
  if (stateless) keep_thread_state();
}

Gil::~Gil() {
  if (!held_) return;
  PyGILState_Release(state_);
  leave();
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
