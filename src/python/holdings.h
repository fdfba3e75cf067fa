#pragma once
// What one TolvaneNative keeps of Python for its engine: the callables its tools and listeners
// were made from, wherever their adapters are (the engine's slots and tool table, a helper's
// engine they were lent to, a call in flight). Each adapter holds a `KeptCallable`, never a
// reference of its own; the references are all listed here, where the collector's traverse reads
// them under the interpreter lock without waiting for any engine lock, and where its clear lets
// them go. So an object whose callbacks refer back to it (an agent class whose tools are its own
// methods) is a cycle the collector frees like any other.
//
// The collector visits every object of the heap at each full collection, so the list is one
// contiguous array of the callables, swept in one pass, with no pointer to follow per callable;
// the first few live in the holdings themselves. Beside it, in the same order, each callable's
// `KeptCallable`, which knows its slot. Releasing one moves the last entry into its place.
//
// Locking. The holdings' lock is held only for a step of its own and never while waiting for
// anything or calling into Python: the collector takes it holding the interpreter lock, and an
// adapter going away on any thread (under an engine lock, say) takes it without.
// - The arrays and every KeptCallable's slot are read and written under the holdings' lock only.
//   Entries move (a release on any thread moves the last one) and the arrays grow under it, so
//   nothing reads them without it.
// - A KeptCallable's own pointer to its callable, which `get()` and `borrow()` read under the
//   interpreter lock alone, never moves. Clear writes it (to null) under both locks; otherwise
//   only its destructor touches it, under the holdings' lock, once nobody else holds it.
// - The KeptCallable owns the reference; its entry is a copy of the pointer for the collector.
//   Clear and the destructor take the entry out with the reference and release it after the
//   lock (a release may run a finaliser that drops an adapter, which takes the lock).
#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "python/pyref.h"

namespace tolvane::python {

class KeptCallable;

class Holdings : public std::enable_shared_from_this<Holdings> {
 public:
  // Holdings for a new object. Those of objects made one after another lie side by side, in the
  // order the collector visits their objects.
  static std::shared_ptr<Holdings> make();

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

  // Tools and listeners of an object, with room for a replaced one still in a call.
  static constexpr std::size_t kInline = 8;

  // Lists `kept` as the keeper of its callable; under the lock. Throws only before it lists it.
  void list(KeptCallable* kept);
  // Takes the entry at `slot` out, moving the last one into its place; under the lock.
  void unlist(std::size_t slot);

  std::mutex mutex_;
  // The callables (never null), `size_` of them; the first kInline here, beside the lock.
  PyObject** callables_ = inline_.data();
  std::size_t size_ = 0;
  std::array<PyObject*, kInline> inline_{};
  std::size_t capacity_ = kInline;
  std::unique_ptr<PyObject*[]> spilled_;
  // Who keeps each callable, in the same order.
  std::vector<KeptCallable*> keepers_;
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

  static constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);

  const std::shared_ptr<Holdings> holdings_;
  // Owned, or null once cleared: written under the interpreter lock and the holdings' lock.
  PyObject* callable_;
  std::size_t slot_ = kUnlisted;  // under the holdings' lock
};

}  // namespace tolvane::python
