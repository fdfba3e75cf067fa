#pragma once
// Capsules holding native state for the Python callables the bridge makes (a future's cancel):
// the callable's self is the capsule, which shares the state with the native side and frees its
// share when Python lets the callable go.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>

#include "python/pyref.h"
#include "runtime/fork.h"

namespace tolvane::python {

// What a capsule holds: the state, and the process generation it was made in. In a forked
// child, a capsule of the parent's reaches a task whose threads stayed in the parent: it is
// neither used (a cancel would wait for the task's strand) nor freed (the task's destructor
// takes locks one of those threads may have held at the fork), only leaked.
template <class T>
struct CapsuleHeld {
  std::shared_ptr<T> value;
  std::uint64_t generation = runtime::fork_generation();
};

template <class T>
void destroy_capsule(PyObject* capsule) {
  auto* held = static_cast<CapsuleHeld<T>*>(PyCapsule_GetPointer(capsule, typeid(T).name()));
  if (held != nullptr && held->generation == runtime::fork_generation()) delete held;
}

template <class T>
PyRef make_capsule(std::shared_ptr<T> value) {
  auto* holder = new CapsuleHeld<T>{std::move(value)};
  PyRef capsule = PyRef::steal(PyCapsule_New(holder, typeid(T).name(), destroy_capsule<T>));
  if (!capsule) delete holder;
  return capsule;
}

// Null for a capsule made before a fork.
template <class T>
std::shared_ptr<T>* capsule_value(PyObject* capsule) {
  auto* held = static_cast<CapsuleHeld<T>*>(PyCapsule_GetPointer(capsule, typeid(T).name()));
  if (held == nullptr || held->generation != runtime::fork_generation()) return nullptr;
  return &held->value;
}

}  // namespace tolvane::python
