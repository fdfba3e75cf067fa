/*
 * Builds Python objects from native text and embeddings, turns the pending exception into text,
 * and turns text into exceptions, holding every new reference in a PyRef until it is handed over.
 * The list builders make a list of full size and fill it slot by slot; on the first item that
 * fails they return that null item with its error set, and the partly filled list is dropped with
 * its PyRef.
 */
#include "python/convert.h"

namespace tolvane::python {
namespace {

// The type's qualified name with no module prefix, such as "Outer.Inner" for a class nested in
// Outer. Any failure to get or encode it is cleared and yields "object", so a message can always
// be built.
std::string qualified_type_name(PyObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return text;
}

}  // namespace

PyRef text_to_python(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef texts_to_python(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyRef item = text_to_python(texts[i]);
    if (!item) return item;
    // PyList_SetItem takes over the item's reference, hence release(); the same holds in the two
    // loops below.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyRef embedding_to_python(const providers::Embedding& embedding) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(embedding.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    PyRef item = PyRef::steal(PyFloat_FromDouble(static_cast<double>(embedding[i])));
    if (!item) return item;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyRef embeddings_to_python(const std::vector<providers::Embedding>& embeddings) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(embeddings.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    PyRef item = embedding_to_python(embeddings[i]);
    if (!item) return item;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyRef make_exception(PyObject* type, std::string_view text) {
  PyRef message = text_to_python(text);
  if (!message) return message;
  return PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
}

PyObject* raise_text(PyObject* type, std::string_view text) {
  PyRef message = text_to_python(text);
  // If even the str cannot be made, the decode failure stays set instead, so the caller that
  // returns null still leaves an exception pending.
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

std::string take_exception_text() {
  const FetchedError error = FetchedError::fetch();
  // For ValueError("bad") the text is "ValueError: bad". With no pending exception, both type and
  // value are null, and the text is "Exception: <exception str() failed>".
  std::string text = error.type ? qualified_type_name(error.type.get()) : std::string("Exception");
  text += ": ";
  PyRef str = error.value ? PyRef::steal(PyObject_Str(error.value.get())) : PyRef();
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text += utf8;
  }
  return text;
}

std::string not_an_instance(PyObject* object, const char* expected) {
  std::string text;
  if (object == Py_None) {
    text += "'None' is not an instance of '";
  } else {
    text.push_back('\'');
    text += qualified_type_name(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    text += "' object is not an instance of '";
  }
  text += expected;
  text += '\'';
  return text;
}

}  // namespace tolvane::python
