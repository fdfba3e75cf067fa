#pragma once
// Failures that must not happen (a broken invariant inside the engine) reach Python as an
// exception of our own class, derived from BaseException so that ordinary `except Exception`
// handlers do not swallow them.
#include <Python.h>

namespace tolvane::python {

// Sets the internal-failure exception with `what`, or a fixed text when it is empty; returns
// nullptr for convenience.
PyObject* raise_internal_failure(const char* what);

}  // namespace tolvane::python
