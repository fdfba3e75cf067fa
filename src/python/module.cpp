// The extension module `_tolvane_sdk` and its class `TolvaneNative`. The module is created by
// multi-phase initialisation; the class object is created once per process and shared by every
// module object.
#include <Python.h>

#include <array>
#include <memory>
#include <new>

#include "python/args.h"
#include "python/bridge.h"
#include "python/errors.h"
#include "python/pyref.h"

namespace tolvane::python {
namespace {

struct TolvaneNativeObject {
  PyObject_HEAD
  Bridge* bridge;  // owned
};

const Signature kConstructor{"TolvaneNative.__new__()", {"ir_json"}};

PyObject* tolvane_native_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    std::array<PyObject*, 1> values{};
    if (!match_arguments(kConstructor, args, kwargs, values)) return nullptr;
    std::optional<std::string> ir_json = to_text(values[0], "ir_json");
    if (!ir_json) return nullptr;

    auto bridge = Bridge::create(*ir_json);
    if (!bridge) {
      PyErr_SetString(PyExc_ValueError, bridge.error().c_str());
      return nullptr;
    }
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;  // the bridge is released with its unique_ptr
    reinterpret_cast<TolvaneNativeObject*>(self)->bridge = bridge->release();
    return self;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_failure(e.what());
  } catch (...) {
    return raise_internal_failure(nullptr);
  }
}

void tolvane_native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<TolvaneNativeObject*>(self)->bridge;
  auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyType_Slot tolvane_native_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tolvane_native_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tolvane_native_dealloc)},
    {Py_tp_doc, const_cast<char*>("TolvaneNative(ir_json)\n--\n\n")},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE), without __dict__ or weak references. The name carries the
// module: a bare name makes the interpreter warn while creating the class, and with warnings
// turned into errors the import itself would fail.
PyType_Spec tolvane_native_spec = {
    "_tolvane_sdk.TolvaneNative",
    sizeof(TolvaneNativeObject),
    0,
    Py_TPFLAGS_DEFAULT,
    tolvane_native_slots,
};

// Created at the first need and kept for the life of the process.
PyObject* class_object() {
  static PyObject* cached = nullptr;
  if (cached == nullptr) cached = PyType_FromSpec(&tolvane_native_spec);
  return cached;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module");
    return -1;
  }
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
