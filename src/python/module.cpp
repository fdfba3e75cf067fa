// The extension module `_tolvane_sdk`: created by multi-phase initialisation, so that each
// interpreter gets its own module object and its own heap type.
#include <Python.h>

namespace {

struct TolvaneNativeObject {
  PyObject_HEAD
};

void tolvane_native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyType_Slot tolvane_native_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(tolvane_native_dealloc)},
    {Py_tp_doc, const_cast<char*>("Native agent engine: one object runs one agent.")},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE) and without a __dict__. Construction arrives with the engine.
PyType_Spec tolvane_native_spec = {
    "_tolvane_sdk.TolvaneNative",
    sizeof(TolvaneNativeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    tolvane_native_slots,
};

int module_exec(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &tolvane_native_spec, nullptr);
  if (type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "TolvaneNative", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  Py_DECREF(type);

  PyObject* all = Py_BuildValue("[s]", "TolvaneNative");
  if (all == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, "__all__", all);
  Py_DECREF(all);
  return rc;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tolvane_sdk",
    "Native agent engine for Tolvane agents.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tolvane_sdk(void) { return PyModuleDef_Init(&module_def); }
