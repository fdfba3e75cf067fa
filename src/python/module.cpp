// The extension module `_tolvane_sdk`: created by multi-phase initialisation; its execution adds
// the class, which is created once per process and shared by every module object. Importing it
// creates no engine and no runtime.
#include <Python.h>

#include "python/gil.h"
#include "python/glue.h"
#include "python/native_class.h"
#include "python/pyref.h"

namespace tolvane::python {
namespace {

// The module serves the main interpreter only: its threads take the interpreter lock through the
// GIL-state API, which knows the main interpreter alone, and one of them taking it for a
// subinterpreter's import would wait for ever for the lock its own thread holds.
constexpr const char* kMainInterpreterOnly =
    "_tolvane_sdk supports only the main interpreter and cannot be imported in a subinterpreter";

int module_exec(PyObject* module) {
  // Before anything that may take the interpreter lock again.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError, kMainInterpreterOnly);
    return -1;
  }
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module");
    return -1;
  }
  if (!watch_interpreter_shutdown() || !init_async_bridge()) return -1;
  PyObject* type = class_object();
  if (type == nullptr) return -1;

  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  PyRef name = PyRef::steal(PyUnicode_FromString("TolvaneNative"));
  if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
  return PyObject_SetAttrString(module, "TolvaneNative", type);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tolvane_sdk", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tolvane::python

PyMODINIT_FUNC PyInit__tolvane_sdk(void) { return PyModuleDef_Init(&tolvane::python::module_def); }
