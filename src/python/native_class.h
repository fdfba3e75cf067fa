#pragma once
// The class TolvaneNative: its instance layout, its method table and the class object.
#include <Python.h>

#include <array>
#include <vector>

#include "python/bridge.h"

namespace tolvane::python {

struct TolvaneNativeObject {
  PyObject_HEAD
  Bridge* bridge;  // owned
};

// One method: its name, its parameters (all positional-or-keyword, all required) and its body,
// which receives the bridge and one borrowed reference per parameter and returns a new
// reference, or null with the Python error set.
struct MethodSpec {
  const char* name;
  std::vector<const char*> params;
  PyObject* (*body)(Bridge& bridge, PyObject* const* args);
};

inline constexpr std::size_t kMethodCount = 25;

// The 25 methods in registration order.
const std::array<MethodSpec, kMethodCount>& method_specs();

// The class object, created at the first need and kept for the life of the process; null with
// the Python error set when creating it failed.
PyObject* class_object();

}  // namespace tolvane::python
