/*
 * Raises the engine's internal-failure exception, and makes its class on first use.
 */
#include "python/errors.h"

namespace tolvane::python {
namespace {

constexpr const char* kGenericFailure = "internal failure in the native engine";

PyObject* internal_failure_class() {
  // Made once and kept for the life of the process; if making it fails, this stays null and the
  // next call tries again.
  static PyObject* cached = nullptr;
  if (cached == nullptr) {
    cached = PyErr_NewException("_tolvane_sdk.NativeEngineFailure", PyExc_BaseException, nullptr);
  }
  return cached;
}

}  // namespace

PyObject* raise_internal_failure(const char* what) {
  PyObject* type = internal_failure_class();
  if (type == nullptr) return nullptr;  // creating the class failed and set its own error
  PyErr_SetString(type, what != nullptr && *what != '\0' ? what : kGenericFailure);
  return nullptr;
}

}  // namespace tolvane::python
