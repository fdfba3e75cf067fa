// A seam for the test suite, reachable only through ctypes (it is no attribute of the module):
// calls one callback adapter the way the engine will, on a task of the runtime, and
// returns an awaitable of its answer. It lets the tests check the adapters and the context they
// run in before any engine path that reaches them exists.
#include <Python.h>

#include <expected>
#include <optional>
#include <string>

#include "json/read.h"
#include "json/write.h"
#include "python/async_bridge.h"
#include "python/callbacks.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/tasks.h"

namespace tolvane::python {
namespace {

using Answer = std::optional<std::string>;

// Awaits the middleware adapter with the payload and yields its answer unchanged; no answer
// becomes Python None in answer_to_python.
asio::awaitable<TaskResult<Answer>> call_middleware(engine::MiddlewareCallbackPtr callback,
                                                    std::string payload) {
  Answer answer = co_await callback->call(std::move(payload));
  co_return answer;
}

// Flattens the hook's answer into one text: "skip", "replace " plus the result as compact JSON, or
// no answer for Kind::None. A Replace with result {"a": 1} yields "replace {"a":1}".
asio::awaitable<TaskResult<Answer>> call_intent(engine::IntentHandlerPtr callback,
                                                std::string name, Json value, std::string agent) {
  session::IntentHookAnswer answer =
      co_await callback->call(std::move(name), std::move(value), std::move(agent));
  switch (answer.kind) {
    case session::IntentHookAnswer::Kind::Skip:
      co_return Answer("skip");
    case session::IntentHookAnswer::Kind::Replace:
      co_return Answer("replace " + json::compact(answer.result));
    case session::IntentHookAnswer::Kind::None:
      break;
  }
  co_return Answer();
}

asio::awaitable<TaskResult<Answer>> call_sub_engine_start(engine::SubEngineStartHandlerPtr callback,
                                                          std::string helper, std::string session) {
  Answer answer = co_await callback->call(std::move(helper), std::move(session));
  co_return answer;
}

// The handler yields nothing, so the fixed text "finished" is the only sign that the awaited call
// returned.
asio::awaitable<TaskResult<Answer>> call_sub_engine_complete(
    engine::SubEngineCompleteHandlerPtr callback, std::string helper, std::string session) {
  co_await callback->call(std::move(helper), std::move(session));
  co_return Answer("finished");
}

// Gives Python None for no answer, else a new str reference that the caller owns.
PyObject* answer_to_python(const Answer& answer) {
  if (!answer) Py_RETURN_NONE;
  return text_to_python(*answer).release();
}

// Reads tuple item `index` as UTF-8 with its exact length, so an embedded null byte stays in the
// text. Yields nullopt when the index is out of range or the item is not a str, with Python's
// error left set so the caller can return null.
std::optional<std::string> text_at(PyObject* args, Py_ssize_t index) {
  PyObject* item = PyTuple_GetItem(args, index);
  if (item == nullptr) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

// For "tool", the call runs at once and returns a tuple. Each other kind wraps `callable` in its
// adapter and returns the awaitable from start_task. Items are read by position, and any extra
// items in `args` are ignored.
PyObject* await_hook(PyObject* kind_object, PyObject* callable, PyObject* args) {
  if (!PyUnicode_Check(kind_object) || !PyTuple_Check(args)) {
    return raise_text(PyExc_TypeError, "kind: str, args: tuple");
  }
  const char* kind_text = PyUnicode_AsUTF8AndSize(kind_object, nullptr);
  if (kind_text == nullptr) return nullptr;
  // Built from the C string, so a kind with an embedded null compares only up to it.
  const std::optional<std::string> kind(kind_text);
  if (*kind == "tool") {
    // Synchronous, as the engine calls it: ("ok", result as compact JSON) or ("error", text).
    auto arguments = text_at(args, 0);
    if (!arguments) return nullptr;
    // The tool's arguments arrive as JSON text; text that does not parse raises ValueError with
    // the parser's message.
    json::Expected<Json> parsed = json::parse(*arguments);
    if (!parsed) return raise_text(PyExc_ValueError, parsed.error().to_string());
    engine::ToolCallbackPtr tool = make_tool_callback(callable);
    // Called right here, on the thread holding the interpreter lock, with no task around it.
    std::expected<Json, std::string> result = tool->call(*parsed);
    // A result of {"x": 1} gives ("ok", '{"x":1}'); a failure gives ("error", its text).
    PyRef tag = text_to_python(result ? "ok" : "error");
    PyRef text = text_to_python(result ? json::compact(*result) : result.error());
    if (!tag || !text) return nullptr;
    return PyTuple_Pack(2, tag.get(), text.get());
  }
  if (*kind == "middleware") {
    auto payload = text_at(args, 0);
    if (!payload) return nullptr;
    return start_task(call_middleware(make_middleware_callback(callable), *payload), answer_to_python);
  }
  if (*kind == "intent") {
    auto name = text_at(args, 0);
    auto value = text_at(args, 1);
    auto agent = text_at(args, 2);
    if (!name || !value || !agent) return nullptr;
    json::Expected<Json> parsed = json::parse(*value);
    if (!parsed) return raise_text(PyExc_ValueError, parsed.error().to_string());
    return start_task(call_intent(make_intent_handler(callable), *name, std::move(*parsed), *agent),
                      answer_to_python);
  }
  // Every remaining kind, unknown ones included, needs two text items before its kind is checked.
  // An unknown kind with a short tuple therefore raises the tuple's error, not "unknown callback
  // kind".
  auto helper = text_at(args, 0);
  auto session = text_at(args, 1);
  if (!helper || !session) return nullptr;
  if (*kind == "sub_engine_start") {
    return start_task(call_sub_engine_start(make_sub_engine_start_handler(callable), *helper, *session),
                      answer_to_python);
  }
  if (*kind == "sub_engine_complete") {
    return start_task(
        call_sub_engine_complete(make_sub_engine_complete_handler(callable), *helper, *session),
        answer_to_python);
  }
  return raise_text(PyExc_ValueError, "unknown callback kind");
}

}  // namespace
}  // namespace tolvane::python

// Called with the interpreter lock held (ctypes.PyDLL).
extern "C" __attribute__((visibility("default"))) PyObject* tolvane_testing_await_hook(
    PyObject* kind, PyObject* callable, PyObject* args) {
  // No C++ exception may cross into the ctypes caller: each one becomes a raised internal failure
  // and a null return.
  try {
    return tolvane::python::await_hook(kind, callable, args);
  } catch (const std::exception& e) {
    return tolvane::python::raise_internal_failure(e.what());
  } catch (...) {
    return tolvane::python::raise_internal_failure(nullptr);
  }
}
