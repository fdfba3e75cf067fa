#pragma once
// One wait of a task's coroutine for a Python callback's answer: completed once, with the answer
// or with nothing, whichever of the callback's end and the task's cancellation comes first.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/fork.h"

namespace tolvane::python {

struct Waiter {
  std::mutex mutex;
  std::function<void(std::optional<std::string>)> resume;  // emptied by the first completion
  std::uint64_t generation = runtime::fork_generation();    // the process the coroutine is in

  void complete(std::optional<std::string> value) {
    // A wait of the parent's met in a forked child (its callback forked): the coroutine it
    // would resume stayed in the parent. The child's own waits are answered, on any thread.
    if (generation != runtime::fork_generation()) return;
    std::function<void(std::optional<std::string>)> taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(resume);
      resume = nullptr;
    }
    if (taken) taken(std::move(value));
  }

  // Whether the coroutine still waits: not once the task's cancellation has reached it.
  bool waiting() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(resume);
  }
};

// The answer a callback gave: `value` when it is a str, else none. Under the interpreter lock.
inline std::optional<std::string> answer_of(PyObject* value) {
  std::optional<std::string> text;
  if (value != nullptr && PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size)) {
      text.emplace(utf8, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
  }
  return text;
}

}  // namespace tolvane::python
