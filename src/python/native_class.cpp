#include "python/native_class.h"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/forced_unwind.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/holdings.h"
#include "python/gil.h"
#include "python/pyref.h"
#include "runtime/fork.h"

namespace tolvane::python {
namespace {

constexpr const char* kClassName = "TolvaneNative";

// An object made before the process forked: its engine's tasks and locks belong to threads that
// stayed in the parent, so the child can neither run it nor read its state safely.
constexpr std::string_view kMadeBeforeFork =
    "this TolvaneNative was made before the process forked and cannot be used in the forked "
    "child: make a new TolvaneNative in the child, or start processes with the 'spawn' start "
    "method (multiprocessing.get_context(\"spawn\"))";

const Signature kConstructor{"TolvaneNative.__new__()", {kConstructorParameter.name}};

// Every entry point from Python catches everything: no C++ exception crosses into the
// interpreter. A failure that no error value describes becomes the internal-failure exception.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_failure(e.what());
  } catch (...) {
    TOLVANE_PASS_FORCED_UNWIND;
    return raise_internal_failure(nullptr);
  }
}

// Signatures and documentation derived once from the method table; kept for the life of the
// process, since the method definitions point into them.
struct Derived {
  std::vector<std::string> full_names;
  std::vector<std::string> docs;
  std::vector<Signature> signatures;
};

const Derived& derived() {
  static const Derived* instance = [] {
    auto* d = new Derived;
    for (const MethodSpec& spec : method_specs()) {
      d->full_names.push_back(std::string(kClassName) + "." + spec.name + "()");
      std::string doc = std::string(spec.name) + "($self";
      for (const char* param : spec.params) doc += std::string(", ") + param;
      doc += ")\n--\n\n";
      d->docs.push_back(std::move(doc));
    }
    for (std::size_t i = 0; i < method_specs().size(); ++i) {
      d->signatures.push_back(Signature{d->full_names[i].c_str(), method_specs()[i].params});
    }
    return d;
  }();
  return *instance;
}

PyObject* dispatch(std::size_t index, PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    release_deferred();
    const MethodSpec& spec = method_specs()[index];
    std::array<PyObject*, 3> values{};
    std::span<PyObject*> matched(values.data(), spec.params.size());
    if (!match_arguments(derived().signatures[index], args, kwargs, matched)) return nullptr;
    PyObject* type = class_object();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
      return raise_text(PyExc_TypeError, not_an_instance(self, kClassName));
    }
    auto* object = reinterpret_cast<TolvaneNativeObject*>(self);
    if (object->generation != runtime::fork_generation()) {
      return raise_text(PyExc_RuntimeError, kMadeBeforeFork);
    }
    PyObject* result = spec.body(*object->bridge, values.data());
    // What the call replaced (a tool, a listener) goes now, not at some later call.
    release_deferred_keeping_error();
    return result;
  });
}

template <std::size_t I>
PyObject* method_with_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dispatch(I, self, args, kwargs);
}

template <std::size_t I>
PyObject* method_without_arguments(PyObject* self, PyObject*) {
  return dispatch(I, self, nullptr, nullptr);
}

template <std::size_t... I>
PyMethodDef* build_method_defs(std::index_sequence<I...>) {
  static PyMethodDef defs[kMethodCount + 1];
  const Derived& d = derived();
  const auto& specs = method_specs();
  std::size_t i = 0;
  (
      [&] {
        const MethodSpec& spec = specs[I];
        if (spec.params.empty()) {
          defs[i] = {spec.name, method_without_arguments<I>, METH_NOARGS, d.docs[I].c_str()};
        } else {
          defs[i] = {spec.name,
                     reinterpret_cast<PyCFunction>(
                         reinterpret_cast<void (*)()>(method_with_arguments<I>)),
                     METH_VARARGS | METH_KEYWORDS, d.docs[I].c_str()};
        }
        ++i;
      }(),
      ...);
  defs[kMethodCount] = {nullptr, nullptr, 0, nullptr};
  return defs;
}

PyObject* tolvane_native_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    release_deferred();
    std::array<PyObject*, 1> values{};
    if (!match_arguments(kConstructor, args, kwargs, values)) return nullptr;
    std::optional<std::string> ir_json = to_text(values[0], kConstructorParameter.name);
    if (!ir_json) return nullptr;

    std::expected<std::unique_ptr<Bridge>, std::string> bridge;
    {
      GilRelease unlocked;
      bridge = Bridge::create(*ir_json);
    }
    if (!bridge) return raise_text(PyExc_ValueError, bridge.error());
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;  // the bridge goes with its unique_ptr
    auto* object = reinterpret_cast<TolvaneNativeObject*>(self);
    object->generation = runtime::fork_generation();
    object->bridge = bridge->release();
    object->holdings = &object->bridge->holdings();
    object->bridge->set_owner(self);
    return self;
  });
}

// The Python objects kept for the engine (holdings.h): the collector reads them under the
// interpreter lock alone, and frees a cycle through them by letting them go. An object made
// before the process forked is left out: its holdings' lock may have been held by a thread that
// stayed in the parent, and the object itself is only ever leaked in the child.
Holdings* holdings_of(PyObject* self) {
  auto* object = reinterpret_cast<TolvaneNativeObject*>(self);
  if (object->holdings == nullptr || object->generation != runtime::fork_generation()) {
    return nullptr;
  }
  return object->holdings;
}

int tolvane_native_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Holdings* holdings = holdings_of(self);
  if (holdings == nullptr) return 0;
  try {
    return holdings->traverse(visit, arg);
  } catch (...) {
    TOLVANE_PASS_FORCED_UNWIND;
    return 0;  // what it could not visit only keeps the objects alive
  }
}

int tolvane_native_clear(PyObject* self) {
  if (Holdings* holdings = holdings_of(self)) {
    try {
      holdings->clear();
    } catch (...) {
      TOLVANE_PASS_FORCED_UNWIND;
    }
  }
  return 0;
}

void tolvane_native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<TolvaneNativeObject*>(self);
  if (object->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  // Dropping the bridge drops this object's references to the engine; a running task holds its
  // own (and the object, until it ends). The adapters the engine held defer their Python
  // references: they go here, with the object, rather than at some later call into the module.
  // In a forked child, the bridge of an object made before the fork is leaked instead: its
  // engine's destructors would take locks that a thread left in the parent may have held at the
  // fork.
  if (object->generation == runtime::fork_generation()) delete object->bridge;
  release_deferred_keeping_error();
  auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyMemberDef tolvane_native_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TolvaneNativeObject, weak_references), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot tolvane_native_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tolvane_native_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tolvane_native_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(tolvane_native_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tolvane_native_clear)},
    {Py_tp_members, tolvane_native_members},
    {Py_tp_doc, const_cast<char*>("TolvaneNative(ir_json)\n--\n\n")},
    {Py_tp_methods, nullptr},  // filled from the method table when the class is created
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE), without __dict__; it takes part in garbage collection (its
// engine keeps Python callables, which may refer back to it) and takes weak references. The
// name carries the module: a bare name makes the interpreter warn while creating the class,
// and with warnings turned into errors the import itself would fail.
PyType_Spec tolvane_native_spec = {
    "_tolvane_sdk.TolvaneNative",
    sizeof(TolvaneNativeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    tolvane_native_slots,
};

}  // namespace

PyObject* class_object() {
  static PyObject* cached = nullptr;
  if (cached == nullptr) {
    tolvane_native_slots[6].pfunc = build_method_defs(std::make_index_sequence<kMethodCount>());
    cached = PyType_FromSpec(&tolvane_native_spec);
  }
  return cached;
}

}  // namespace tolvane::python
