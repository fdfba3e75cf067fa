#pragma once
// The class TolvaneNative: its instance layout, its method table and the class object.
#include <Python.h>

#include <array>
#include <cstdint>
#include <vector>

#include "python/bridge.h"
#include "python/method_table.h"

namespace tolvane::python {

struct TolvaneNativeObject {
  PyObject_HEAD
  Bridge* bridge;  // owned
  // The bridge's holdings, for the collector's traverse and clear, which run for every object at
  // each full collection and so read them without going through the bridge.
  Holdings* holdings;
  std::uint64_t generation;  // the process generation it was made in (runtime/fork.h)
  PyObject* weak_references;  // the interpreter's list of weak references to the object
};

// One method of the method table with its body, which receives the bridge and one borrowed
// reference per parameter and returns a new reference, or null with the Python error set.
struct MethodSpec {
  const char* name;
  std::vector<const char*> params;
  PyObject* (*body)(Bridge& bridge, PyObject* const* args);
};

// The methods of the table, in its order, each with its body.
const std::array<MethodSpec, kMethodCount>& method_specs();

// The class object, created at the first need and kept for the life of the process; null with
// the Python error set when creating it failed.
PyObject* class_object();

}  // namespace tolvane::python
