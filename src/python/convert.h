#pragma once
// Native values to Python objects, and engine failures to Python exceptions. Every function here
// runs under the interpreter lock.
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "providers/driver.h"
#include "python/pyref.h"

namespace tolvane::python {

// A str of the UTF-8 text; an invalid sequence becomes U+FFFD rather than a failure.
PyRef text_to_python(std::string_view text);
// A list of str.
PyRef texts_to_python(const std::vector<std::string>& texts);
// A list of float, each single-precision component widened to a double.
PyRef embedding_to_python(const providers::Embedding& embedding);
// A list of such lists.
PyRef embeddings_to_python(const std::vector<providers::Embedding>& embeddings);

// An exception instance of `type` carrying the text; null with the error set when even that
// fails.
PyRef make_exception(PyObject* type, std::string_view text);

// Sets `type` with the text as the current exception and returns null.
PyObject* raise_text(PyObject* type, std::string_view text);

// The pending exception, taken over from the interpreter (which is left with none): each part
// may be null.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;

  // Normalized unless asked not to, so that `value` is an instance of `type` whose
  // __traceback__ is the traceback, as an `except` clause sees it: a report or a print of
  // `value` alone shows where it was raised.
  static FetchedError fetch(bool normalize = true) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (normalize) {
      PyErr_NormalizeException(&type, &value, &traceback);
      if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    }
    return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
  }

  // Sets it again as the pending exception.
  void restore() && { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

// The text of the pending exception as a Python tool's failure is told: the type's qualified
// name, ": " and its str() (or "<exception str() failed>"). Clears the exception.
std::string take_exception_text();

// "'{type}' object is not an instance of '{expected}'", or for None "'None' is not an instance
// of '{expected}'".
std::string not_an_instance(PyObject* object, const char* expected);

}  // namespace tolvane::python
