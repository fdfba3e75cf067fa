#pragma once
// An owned reference to a Python object. Dropping one takes the interpreter lock, so a PyRef may
// be dropped on any thread that holds no engine lock. Where a reference may go while an engine
// lock is held (the adapters in the engine's slots and tables), hand it to `defer_release`
// instead: it is released the next time this module holds the interpreter lock. Once the
// interpreter has begun to shut down, nothing is released any more: the object is left to the
// process's end.
#include <Python.h>

#include <utility>

namespace tolvane::python {

// Whether interpreter shutdown has begun (set from an atexit hook); from then on no thread calls
// into Python.
bool interpreter_finalizing();

// Drops one reference under the interpreter lock; after shutdown has begun, leaves it alone.
void release_reference(PyObject* object);

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new reference to a borrowed one; the caller holds the interpreter lock.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() { return std::exchange(object_, nullptr); }
  // A new reference to the same object; the caller holds the interpreter lock.
  PyRef copy() const { return borrow(object_); }

  void reset() {
    if (object_ == nullptr) return;
    release_reference(std::exchange(object_, nullptr));
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Queues the reference for release under the interpreter lock at this module's next entry into
// Python; safe under any engine lock, since it takes only a small lock of its own.
void defer_release(PyRef ref);

// Releases every queued reference. The caller holds the interpreter lock and no engine lock.
void release_deferred();

// The same, leaving the exception being raised (if any) as it was.
void release_deferred_keeping_error();

}  // namespace tolvane::python
