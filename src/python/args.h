#pragma once
// Argument matching and conversion for the class's methods: positional-or-keyword parameters,
// all required, with the TypeError texts callers of this module expect.
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::python {

// A callable's description: its full name ("TolvaneNative.run()") and its parameter names.
struct Signature {
  const char* full_name;
  std::vector<const char*> params;
};

// Fills `out` (one borrowed reference per parameter) from args and kwargs. On a mismatch it
// sets a TypeError and returns false.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out);

// Conversions. Each sets the Python error and returns nullopt on failure; a TypeError is
// reworded as "argument '{name}': {message}".
std::optional<std::string> to_text(PyObject* object, const char* name);
std::optional<std::optional<std::string>> to_optional_text(PyObject* object, const char* name);
std::optional<std::vector<std::string>> to_texts(PyObject* object, const char* name);

}  // namespace tolvane::python
