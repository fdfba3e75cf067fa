#include "python/fork_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "python/convert.h"
#include "python/glue.h"
#include "python/pyref.h"
#include "runtime/fork.h"

namespace tolvane::python {
namespace {

// As Python ends a program that an uncaught KeyboardInterrupt stopped: by the signal itself, so
// that whoever waits for the child sees it killed by SIGINT. The child's one thread takes it even
// where the program blocked the signal on that thread.
[[noreturn]] void end_by_interrupt() {
  signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  kill(getpid(), SIGINT);
  _exit(128 + SIGINT);
}

// As Python writes out its standard streams at exit: a failure to write standard output is
// printed as Python prints one ("Exception ignored in: <...'<stdout>'...>" and the error), one of
// standard error only counted. False when either failed.
bool flush_standard_streams() {
  bool flushed = true;
  for (const char* name : {"stdout", "stderr"}) {
    PyRef stream = PyRef::borrow(PySys_GetObject(name));
    if (!stream || stream.get() == Py_None) continue;
    PyRef closed = PyRef::steal(PyObject_GetAttr(stream.get(), glue.closed_name));
    if (!closed) PyErr_Clear();  // a stream that cannot tell is taken as open
    if (closed && PyObject_IsTrue(closed.get()) == 1) continue;
    PyErr_Clear();
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(stream.get(), glue.flush_name, nullptr));
    if (done) continue;
    flushed = false;
    if (std::string_view(name) == "stdout") {
      PyErr_WriteUnraisable(stream.get());
    } else {
      PyErr_Clear();
    }
  }
  return flushed;
}

// The status Python gives a program whose standard streams could not be written out at exit.
constexpr int kUnflushedStatus = 120;

}  // namespace

ForkWatch::ForkWatch(bool ends_child)
    : ends_child_(ends_child), generation_(runtime::fork_generation()) {}

void ForkWatch::end_a_forked_child(PyObject* raised) const {
  if (!ends_child_ || runtime::fork_generation() == generation_) return;
  FetchedError pending = FetchedError::fetch();
  if (raised == nullptr) raised = pending.value ? pending.value.get() : Py_None;
  const bool interrupted = PyErr_GivenExceptionMatches(raised, PyExc_KeyboardInterrupt) != 0;
  PyRef code =
      PyRef::steal(PyObject_CallFunctionObjArgs(glue.end_forked_child, raised, nullptr));
  int status = 1;
  if (code && PyLong_Check(code.get())) {
    status = static_cast<int>(PyLong_AsLong(code.get()));
  }
  PyErr_Clear();
  if (!flush_standard_streams()) status = kUnflushedStatus;
  // What native code wrote through stdio; the interpreter's own streams were flushed above.
  std::fflush(nullptr);
  if (interrupted) end_by_interrupt();
  // Not exit(): the exit handlers and destructors of every library would run amid the parent's
  // state and beside whatever threads the module started in the child.
  _exit(status);
}

}  // namespace tolvane::python
