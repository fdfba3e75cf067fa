#include "python/callbacks.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read.h"
#include "json/release.h"
#include "json/write.h"
#include "python/awaited_call.h"
#include "python/convert.h"
#include "python/fork_watch.h"
#include "python/gil.h"
#include "python/partial_payload.h"
#include "python/pyref.h"
#include "python/task_locals.h"
#include "runtime/pool.h"

namespace tolvane::python {
namespace {

constexpr const char* kShuttingDown = "RuntimeError: the Python interpreter is shutting down";
// The outcome of a tool whose run was cancelled before it was called; nobody sees it, the run
// has gone.
constexpr const char* kRunStopped =
    "RuntimeError: the run was cancelled before the tool was called";

// How reports of a callback's failure name it.
constexpr std::string_view kIntentLabel = "on_intent callback";
constexpr std::string_view kPartialLabel = "on_intent_partial callback";
constexpr std::string_view kMiddlewareLabel = "on_middleware_event callback";
constexpr std::string_view kSubEngineStartLabel = "on_sub_engine_start callback";
constexpr std::string_view kSubEngineCompleteLabel = "on_sub_engine_complete callback";

// The outcome of a tool whose object the collector freed; nobody can have called it since.
constexpr const char* kObjectFreed = "RuntimeError: the tool's agent object was freed";

// Calls the tool under the interpreter lock, in a copy of its run's context, and takes the text
// it returned, or the error text. The tool serves the run whose blocking work this thread does
// (a call of its batch, or of its workflow's evaluation): once that run is cancelled, the tool
// is not called. The cancel sets the run's stop state under the interpreter lock without waiting
// for the run, so a call that was queued for a thread looks at it here, under the same lock, and
// none starts after the cancel returned; a call that started is counted among the run's host
// calls while it runs.
std::expected<std::string, std::string> call_tool(const KeptCallable& callable,
                                                  std::string_view label,
                                                  const std::string& arguments) {
  const std::shared_ptr<TaskLocals> task = blocking_task();
  TaskCancel* run = task ? task->cancel.get() : nullptr;
  Gil gil;
  if (!gil.held()) return std::unexpected(std::string(kShuttingDown));
  if (run != nullptr && run->stopped()) return std::unexpected(std::string(kRunStopped));
  const HostCall counted(run);
  std::expected<std::string, std::string> outcome;
  {
    PyRef function = callable.get();
    if (!function) return std::unexpected(std::string(kObjectFreed));
    PyRef text = text_to_python(arguments);
    const ForkWatch fork_watch;
    PyRef result = text ? call_in_copy_of(task ? task->context.get() : nullptr, function.get(),
                                          {text.get()})
                        : PyRef();
    fork_watch.end_a_forked_child();
    if (!result) {
      outcome = std::unexpected(take_exception_text());
    } else if (!PyUnicode_Check(result.get())) {
      // An asynchronous tool lands here with its coroutine, which is closed and reported.
      (void)refuse_awaitable(label, result.get());
      outcome = std::unexpected("TypeError: " + not_an_instance(result.get(), "str"));
    } else {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(result.get(), &size);
      if (utf8 == nullptr) {
        outcome = std::unexpected(take_exception_text());
      } else {
        outcome = std::string(utf8, static_cast<std::size_t>(size));
      }
    }
  }
  return outcome;
}

class PythonTool final : public engine::ToolCallback {
 public:
  PythonTool(std::shared_ptr<KeptCallable> callable, std::string_view name)
      : callable_(std::move(callable)), label_("tool '" + std::string(name) + "'") {}

  std::expected<Json, std::string> call(const Json& arguments) override {
    std::expected<std::string, std::string> text =
        call_tool(*callable_, label_, json::compact(arguments));
    if (!text) return std::unexpected(std::move(text.error()));
    // The interpreter lock is released: the answer is read without it.
    json::Expected<Json> value = json::parse(*text);
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
  }

 private:
  std::shared_ptr<KeptCallable> callable_;
  std::string label_;
};

class PythonMiddleware final : public engine::MiddlewareCallback {
 public:
  explicit PythonMiddleware(std::shared_ptr<KeptCallable> callable)
      : callable_(std::make_shared<const AwaitedCallable>(std::move(callable))) {}

  asio::awaitable<std::optional<std::string>> call(std::string payload) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(payload));
    co_return co_await await_python_call(callable_, kMiddlewareLabel, std::move(texts));
  }

 private:
  std::shared_ptr<const AwaitedCallable> callable_;
};

class PythonIntentHandler final : public engine::IntentHandler {
 public:
  explicit PythonIntentHandler(std::shared_ptr<KeptCallable> callable)
      : callable_(std::make_shared<const AwaitedCallable>(std::move(callable))) {}

  asio::awaitable<session::IntentHookAnswer> call(std::string intent, Json value,
                                                  std::string agent) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(intent));
    texts.push_back(json::compact(value));
    texts.push_back(std::move(agent));
    std::optional<std::string> answer =
        co_await await_python_call(callable_, kIntentLabel, std::move(texts));
    if (!answer) co_return session::IntentHookAnswer{};
    json::Expected<Json> parsed = json::parse(*answer);
    if (!parsed) co_return session::IntentHookAnswer{};
    co_return session::IntentHookAnswer::from_value(*parsed);
  }

 private:
  std::shared_ptr<const AwaitedCallable> callable_;
};

class PythonIntentPartial final : public engine::IntentPartialHandler {
 public:
  explicit PythonIntentPartial(std::shared_ptr<KeptCallable> callable)
      : callable_(std::move(callable)) {}
  PythonIntentPartial(const PythonIntentPartial&) = delete;
  PythonIntentPartial& operator=(const PythonIntentPartial&) = delete;
  // The engine lets go of a listener outside its locks (see IntentPartialHandler): one cleared
  // while a run's pass called it goes on that run's thread as the pass ends, and its callable
  // is released now, not at the module's next call, which may come only once the run has ended.
  // Inside another listener's call the release waits for that next call. Let go of by a method
  // of the host's (clear_listeners, a listener set in its place), it goes as that method returns.
  ~PythonIntentPartial() override {
    defer_release(std::move(escaped_));
    callable_.reset();
    if (!runtime::on_pool_thread()) return;
    Gil gil;
    if (gil.held()) release_deferred_keeping_error();
  }

  void call(const std::string& kind, const Json& value, const std::string& agent,
            runtime::StopState* stop) override {
    write_and_call(kind, value, nullptr, agent, stop);
  }

  void call_with_delta(const std::string& kind, const Json& value,
                       const protocol::TextDelta& delta, const std::string& agent,
                       runtime::StopState* stop) override {
    if (!value.is_object() || value.contains("delta")) {
      engine::IntentPartialHandler::call_with_delta(kind, value, delta, agent, stop);
      return;
    }
    write_and_call(kind, value, &delta, agent, stop);
  }

  // A callable equal by Python's `==` is the same listener: the same bound method set again
  // (`self.on_partial`, a new object at every access) changes nothing. A comparison that raises
  // counts as different. Called without any engine lock held.
  bool same_listener_as(const engine::IntentPartialHandler& other) const override {
    const auto* python = dynamic_cast<const PythonIntentPartial*>(&other);
    if (python == nullptr) return false;
    Gil gil;
    if (!gil.held()) return false;
    PyRef mine = callable_->get();
    PyRef theirs = python->callable_->get();
    if (!mine || !theirs) return false;
    if (mine.get() == theirs.get()) return true;
    const int equal = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
  }

 private:
  // The event's text, handed to the callable. Two engines may share the adapter (a helper agent
  // inherits its parent's); while one writes, the other writes with a writer of its own.
  void write_and_call(const std::string& kind, const Json& value,
                      const protocol::TextDelta* delta, const std::string& agent,
                      runtime::StopState* stop) {
    std::unique_lock<std::mutex> lock(writer_mutex_, std::try_to_lock);
    PartialPayloadWriter own;
    PartialPayloadWriter& writer = lock.owns_lock() ? writer_ : own;
    writer.write(value, delta);
    // Written out, a value nothing reads any more goes before its long texts are made strings.
    if (delta != nullptr && delta->spent != nullptr) json::release(*delta->spent);
    deliver(kind, writer, agent, lock.owns_lock() ? &escaped_ : nullptr, stop);
  }

  // The escaped text of the payload's response text as a string. With `kept` (the string of the
  // writer's last escaped text, which the writer then let go of), a text that extends the last
  // one is that string grown by what was added; the result becomes `kept`, and the writer keeps
  // no escaped text of its own: a long text is not held once more while the payload is built.
  static PyRef escaped_to_python(PartialPayloadWriter& payload, PyRef* kept) {
    if (kept == nullptr) return text_to_python(payload.escaped());
    if (payload.extended() && *kept) {
      PyRef added = text_to_python(payload.escaped());
      if (added) {
        // Nothing else refers to the kept string once its last payload was handed over, so the
        // interpreter grows it in place rather than copying the whole text for every delta.
        PyObject* grown = kept->release();
        PyUnicode_Append(&grown, added.get());
        *kept = PyRef::steal(grown);
      } else {
        kept->reset();
      }
    } else {
      *kept = text_to_python(payload.escaped());
    }
    if (*kept) {
      payload.release_escaped();
    } else {
      payload.forget_escaped();
    }
    return kept->copy();
  }

  // The payload as one string, its long texts copied into it once: the escaped text is made a
  // string once and joined with the pieces of the frame around it.
  static PyRef payload_to_python(PartialPayloadWriter& payload, PyRef* kept) {
    const std::string& frame = payload.frame();
    if (payload.inserts().empty()) return text_to_python(frame);
    PyRef escaped = escaped_to_python(payload, kept);
    PyRef pieces = PyRef::steal(PyList_New(0));
    if (!escaped || !pieces) return PyRef();
    std::size_t at = 0;
    const auto append = [&](const PyRef& piece) {
      return piece && PyList_Append(pieces.get(), piece.get()) == 0;
    };
    for (const std::size_t insert : payload.inserts()) {
      if (!append(text_to_python(std::string_view(frame).substr(at, insert - at))) ||
          !append(escaped)) {
        return PyRef();
      }
      at = insert;
    }
    if (!append(text_to_python(std::string_view(frame).substr(at)))) return PyRef();
    PyRef separator = text_to_python("");
    if (!separator) return PyRef();
    return PyRef::steal(PyUnicode_Join(separator.get(), pieces.get()));
  }

  // Runs under the engine's orchestrator lock: it takes the interpreter lock after it, which is
  // the lock order the whole module keeps. A run's listener is counted among the run's Python
  // calls while it runs, and is not called once the run was cancelled: looked at under the
  // interpreter lock, which the canceller holds, so no call starts after cancel() returned.
  void deliver(const std::string& kind, PartialPayloadWriter& payload, const std::string& agent,
               PyRef* kept, runtime::StopState* stop) {
    UnderEngineLock under_lock;
    Gil gil;
    // Nobody to call: the interpreter is shutting down, the run was stopped, or the collector let
    // the listener go with its object.
    PyRef function;
    if (gil.held() && !(stop != nullptr && stop->stopped())) function = callable_->get();
    if (!function) {
      // The writer's escaped text and `kept` must go on describing the same text.
      if (kept != nullptr && !payload.inserts().empty()) payload.forget_escaped();
      return;
    }
    const HostCall counted(stop);
    PyRef kind_text = text_to_python(kind);
    PyRef value_object = payload_to_python(payload, kept);
    PyRef agent_text = text_to_python(agent);
    if (kind_text && value_object && agent_text) {
      // In a copy of the context of the run whose answer it hears; fed by the host, in the
      // host's own. What the handler returned, and what it raised, may hold anything: they go
      // after the orchestrator lock is released, like every reference dropped under an engine
      // lock.
      const std::shared_ptr<TaskLocals> task = run_of_stop_.find(stop);
      // A run's pass is the module's own work; a pass fed by the host (write_chunk, end_stream,
      // which have no stop state) returns to the host's code, which a child forked here goes on
      // with.
      const ForkWatch fork_watch(stop != nullptr);
      PyRef result = call_in_copy_of(task ? task->context.get() : nullptr, function.get(),
                                     {kind_text.get(), value_object.get(), agent_text.get()});
      fork_watch.end_a_forked_child();
      // A failing partial handler does not interrupt the stream; it is reported.
      if (!result) {
        report_raised(kPartialLabel);
      } else {
        (void)refuse_awaitable(kPartialLabel, result.get());
      }
      defer_release(std::move(result));
    }
    PyErr_Clear();
  }

  std::shared_ptr<KeptCallable> callable_;
  TaskOfRun run_of_stop_;  // touched under the interpreter lock
  std::mutex writer_mutex_;
  PartialPayloadWriter writer_;
  // The string of `writer_`'s last escaped response text, once the writer let go of it.
  PyRef escaped_;
};

class PythonSubEngineStart final : public engine::SubEngineStartHandler {
 public:
  explicit PythonSubEngineStart(std::shared_ptr<KeptCallable> callable)
      : callable_(std::make_shared<const AwaitedCallable>(std::move(callable))) {}

  asio::awaitable<std::optional<std::string>> call(std::string helper,
                                                   std::string session) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(helper));
    texts.push_back(std::move(session));
    co_return co_await await_python_call(callable_, kSubEngineStartLabel, std::move(texts));
  }

 private:
  std::shared_ptr<const AwaitedCallable> callable_;
};

class PythonSubEngineComplete final : public engine::SubEngineCompleteHandler {
 public:
  explicit PythonSubEngineComplete(std::shared_ptr<KeptCallable> callable)
      : callable_(std::make_shared<const AwaitedCallable>(std::move(callable))) {}

  asio::awaitable<void> call(std::string helper, std::string session) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(helper));
    texts.push_back(std::move(session));
    co_await await_python_call(callable_, kSubEngineCompleteLabel, std::move(texts));
  }

 private:
  std::shared_ptr<const AwaitedCallable> callable_;
};

}  // namespace

engine::ToolCallbackPtr make_tool_callback(std::shared_ptr<KeptCallable> callable,
                                           std::string_view name) {
  return std::make_shared<PythonTool>(std::move(callable), name);
}
engine::MiddlewareCallbackPtr make_middleware_callback(std::shared_ptr<KeptCallable> callable) {
  return std::make_shared<PythonMiddleware>(std::move(callable));
}
engine::IntentHandlerPtr make_intent_handler(std::shared_ptr<KeptCallable> callable) {
  return std::make_shared<PythonIntentHandler>(std::move(callable));
}
engine::IntentPartialHandlerPtr make_intent_partial_handler(std::shared_ptr<KeptCallable> callable) {
  return std::make_shared<PythonIntentPartial>(std::move(callable));
}
engine::SubEngineStartHandlerPtr make_sub_engine_start_handler(
    std::shared_ptr<KeptCallable> callable) {
  return std::make_shared<PythonSubEngineStart>(std::move(callable));
}
engine::SubEngineCompleteHandlerPtr make_sub_engine_complete_handler(
    std::shared_ptr<KeptCallable> callable) {
  return std::make_shared<PythonSubEngineComplete>(std::move(callable));
}

}  // namespace tolvane::python
