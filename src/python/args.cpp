/*
 * Matches a call's positional and keyword arguments to a signature's parameter names, then
 * converts the matched objects to strings, setting the TypeError texts a Python caller would see.
 * match_arguments fills one borrowed slot per parameter and rejects extra positionals, unknown or
 * repeated keywords, and missing parameters. The converters then take those slots one at a time,
 * and each rewords a TypeError through name_the_argument so that the message names the argument.
 */
#include "python/args.h"

#include "python/convert.h"
#include "python/pyref.h"

namespace tolvane::python {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // Commas appear only for three or more names: two give "'a' and 'b'", three give "'a', 'b',
      // and 'c'".
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

void type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// A TypeError from converting one argument names the argument; other errors pass unchanged.
void name_the_argument(const char* name) {
  if (!PyErr_Occurred()) return;
  // Fetching clears the pending error, so an error that is not a TypeError must be restored to
  // stay raised.
  FetchedError error = FetchedError::fetch();
  if (error.type.get() != PyExc_TypeError) {
    std::move(error).restore();
    return;
  }
  PyObject* value = error.value.get();
  std::string message = std::string("argument '") + name + "': ";
  if (value != nullptr) {
    PyRef text = PyRef::steal(PyObject_Str(value));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    // If the old message cannot be read as text, that failure is cleared and the new message ends
    // after the argument's name.
    if (utf8 == nullptr) {
      PyErr_Clear();
    } else {
      message += utf8;
    }
  }
  // If building the replacement fails, that failure is left as the pending error instead.
  PyRef replacement = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
  if (!replacement) return;
  // PyException_GetCause returns a new reference, which PyException_SetCause steals, so the
  // original's cause carries over to the replacement.
  if (value != nullptr) PyException_SetCause(replacement.get(), PyException_GetCause(value));
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::optional<std::string> utf8_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out) {
  const std::size_t count = signature.params.size();
  // A null slot marks an unfilled parameter, which both the duplicate-keyword check and the
  // missing list rely on.
  for (PyObject*& slot : out) slot = nullptr;

  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  // PyTuple_Size returns -1 with an error set when args is not a tuple.
  if (given < 0) return false;
  if (static_cast<std::size_t>(given) > count) {
    type_error(std::string(signature.full_name) + " takes " + std::to_string(count) +
               " positional arguments but " + std::to_string(given) +
               (given == 1 ? " was" : " were") + " given");
    return false;
  }
  // These are borrowed references, valid only while args lives.
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        type_error("keywords must be strings");
        return false;
      }
      std::optional<std::string> name = utf8_of(key);
      if (!name) return false;
      // Linear search by name: with params {"a", "b"}, the keyword "b" lands in index 1.
      std::size_t index = 0;
      while (index < count && *name != signature.params[index]) ++index;
      if (index == count) {
        type_error(std::string(signature.full_name) + " got an unexpected keyword argument '" +
                   *name + "'");
        return false;
      }
      // Dict keys are unique, so this catches a keyword for a parameter already filled by
      // position, as in f("x", a="y") with params {"a"}.
      if (out[index] != nullptr) {
        type_error(std::string(signature.full_name) + " got multiple values for argument '" +
                   *name + "'");
        return false;
      }
      out[index] = value;
    }
  }

  // Names are kept in parameter order: with params a, b, c and only b given, the message reads
  // "missing 2 required positional arguments: 'a' and 'c'".
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) missing.push_back(signature.params[i]);
  }
  if (!missing.empty()) {
    type_error(std::string(signature.full_name) + " missing " + std::to_string(missing.size()) +
               " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
               quoted_list(missing));
    return false;
  }
  return true;
}

std::optional<std::string> to_text(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) {
    type_error(not_an_instance(object, "str"));
    name_the_argument(name);
    return std::nullopt;
  }
  std::optional<std::string> text = utf8_of(object);
  if (!text) name_the_argument(name);
  return text;
}

std::optional<std::optional<std::string>> to_optional_text(PyObject* object, const char* name) {
  // An empty outer optional means failure, so None gives an engaged outer optional holding an
  // empty one.
  if (object == Py_None) return std::optional<std::string>();
  std::optional<std::string> text = to_text(object, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::vector<std::string>> to_texts(PyObject* object, const char* name) {
  // A str is itself a sequence of characters, so it is refused before the sequence check could
  // accept it.
  if (PyUnicode_Check(object)) {
    type_error("Can't extract `str` to `Vec`");
    name_the_argument(name);
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    type_error(not_an_instance(object, "Sequence"));
    name_the_argument(name);
    return std::nullopt;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) {
    name_the_argument(name);
    return std::nullopt;
  }
  std::vector<std::string> texts;
  // PyIter_Next returns null both at the end and on error; the check after the loop tells the two
  // apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    std::optional<std::string> text = to_text(item.get(), name);
    // to_text has already named the argument.
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  if (PyErr_Occurred()) {
    name_the_argument(name);
    return std::nullopt;
  }
  return texts;
}

}  // namespace tolvane::python
