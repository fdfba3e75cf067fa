#pragma once
// What one TolvaneNative keeps of Python for its engine: the callables its tools and listeners
// were made from, wherever their adapters are (the engine's slots and tool table, a helper's
// engine they were lent to, a call in flight). Each adapter holds a `KeptCallable`, never a
// reference of its own; the references are all listed here, where the collector's traverse reads
// them under the interpreter lock without waiting for any engine lock, and where its clear lets
// them go. So an object whose callbacks refer back to it (an agent class whose tools are its own
// methods) is a cycle the collector frees like any other.
//
// The list's lock is held only for a step of its own and never while waiting for anything: the
// collector may take it holding the interpreter lock, and an adapter going away on any thread
// (under an engine lock, say) takes it without.
#include <Python.h>

#include <memory>
#include <mutex>
#include <unordered_set>

#include "python/pyref.h"

namespace tolvane::python {

class KeptCallable;

class Holdings : public std::enable_shared_from_this<Holdings> {
 public:
  Holdings() = default;
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;

  // Under the interpreter lock: keeps a reference to `callable` for an adapter, which holds what
  // this returns; the reference goes when that does.
  std::shared_ptr<KeptCallable> keep(PyObject* callable);

  // The collector's traverse and clear, under the interpreter lock. Clearing lets every kept
  // callable go: its adapters then have nothing to call, which only an object that nothing
  // reaches any more (no run in flight holds it) comes to.
  int traverse(visitproc visit, void* arg);
  void clear();

 private:
  friend class KeptCallable;

  std::mutex mutex_;
  std::unordered_set<KeptCallable*> kept_;
};

class KeptCallable {
 public:
  KeptCallable(std::shared_ptr<Holdings> holdings, PyObject* callable)
      : holdings_(std::move(holdings)), callable_(callable) {}
  KeptCallable(const KeptCallable&) = delete;
  KeptCallable& operator=(const KeptCallable&) = delete;
  // On any thread: the reference is released under the interpreter lock, later if need be.
  ~KeptCallable();

  // Under the interpreter lock: a new reference to the callable, or null once the collector let
  // it go.
  PyRef get() const { return PyRef::borrow(callable_); }
  // Under the interpreter lock: the callable itself, borrowed, or null.
  PyObject* borrow() const { return callable_; }

 private:
  friend class Holdings;

  const std::shared_ptr<Holdings> holdings_;
  PyObject* callable_;  // owned; written under the interpreter lock and the holdings' lock
};

}  // namespace tolvane::python
