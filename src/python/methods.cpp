// The bodies of the methods. Each converts its arguments under the interpreter lock, releases
// the lock for the engine work (never wait for an engine lock while holding it), and converts the
// result back.
#include <cstdlib>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "json/read.h"
#include "python/args.h"
#include "python/awaitable_task.h"
#include "python/callbacks.h"
#include "python/convert.h"
#include "python/gil.h"
#include "python/native_class.h"
#include "python/task_locals.h"
#include "python/tasks.h"

namespace tolvane::python {
namespace {

constexpr const char* kInvalidContext = "Invalid context json: ";
// A partial-intent callback runs while its engine's orchestrator is locked; feeding that engine
// again from inside it would wait for itself.
constexpr const char* kFeedFromPartial =
    "cannot feed the engine from inside its own on_intent_partial callback";

PyObject* none_after(auto&& work) {
  {
    GilRelease unlocked;
    work();
  }
  Py_RETURN_NONE;
}

// A text result, or the error text as a RuntimeError.
PyObject* text_or_runtime_error(const std::expected<std::string, std::string>& result) {
  if (!result) return raise_text(PyExc_RuntimeError, result.error());
  return text_to_python(*result).release();
}

template <class Work>
PyObject* text_after(Work&& work) {
  std::expected<std::string, std::string> result;
  {
    GilRelease unlocked;
    result = work();
  }
  return text_or_runtime_error(result);
}

PyObject* set_gemini_driver(Bridge& bridge, PyObject* const* args) {
  auto api_key = to_text(args[0], "api_key");
  if (!api_key) return nullptr;
  return none_after([&] { bridge.set_gemini_driver(std::move(*api_key)); });
}

PyObject* set_groq_driver(Bridge& bridge, PyObject* const* args) {
  auto api_key = to_text(args[0], "api_key");
  if (!api_key) return nullptr;
  return none_after([&] { bridge.set_groq_driver(std::move(*api_key)); });
}

PyObject* set_openai_driver(Bridge& bridge, PyObject* const* args) {
  auto api_key = to_text(args[0], "api_key");
  if (!api_key) return nullptr;
  auto base_url = to_optional_text(args[1], "base_url");
  if (!base_url) return nullptr;
  return none_after([&] { bridge.set_openai_driver(std::move(*api_key), std::move(*base_url)); });
}

PyObject* set_custom_driver(Bridge& bridge, PyObject* const* args) {
  auto id = to_text(args[0], "id");
  if (!id) return nullptr;
  auto api_key = to_text(args[1], "api_key");
  if (!api_key) return nullptr;
  auto base_url = to_text(args[2], "base_url");
  if (!base_url) return nullptr;
  return none_after([&] {
    bridge.set_custom_driver(std::move(*id), std::move(*api_key), std::move(*base_url));
  });
}

PyObject* set_context(Bridge& bridge, PyObject* const* args) {
  auto text = to_text(args[0], "context_json");
  if (!text) return nullptr;
  json::Expected<Json> value = json::parse(*text);
  if (!value) return raise_text(PyExc_ValueError, kInvalidContext + value.error().to_string());
  return none_after([&] { bridge.set_context(std::move(*value)); });
}

PyObject* get_tool_names(Bridge& bridge, PyObject* const*) {
  std::vector<std::string> names;
  {
    GilRelease unlocked;
    names = bridge.get_tool_names();
  }
  return texts_to_python(names).release();
}

PyObject* get_tool_schemas(Bridge& bridge, PyObject* const*) {
  return text_after([&] { return bridge.get_tool_schemas(); });
}

PyObject* get_metadata(Bridge& bridge, PyObject* const*) {
  return text_after([&] { return bridge.get_metadata(); });
}

PyObject* export_session(Bridge& bridge, PyObject* const*) {
  return text_after([&] { return bridge.export_session(); });
}

PyObject* import_session(Bridge& bridge, PyObject* const* args) {
  auto text = to_text(args[0], "json");
  if (!text) return nullptr;
  std::expected<void, std::string> done;
  {
    GilRelease unlocked;
    done = bridge.import_session(*text);
  }
  if (!done) return raise_text(PyExc_RuntimeError, done.error());
  Py_RETURN_NONE;
}

PyObject* clear_session(Bridge& bridge, PyObject* const*) {
  std::expected<void, std::string> done;
  {
    GilRelease unlocked;
    done = bridge.clear_session();
  }
  if (!done) return raise_text(PyExc_RuntimeError, done.error());
  Py_RETURN_NONE;
}

PyObject* generate_prompt(Bridge& bridge, PyObject* const* args) {
  auto helper_name = to_optional_text(args[0], "helper_name");
  if (!helper_name) return nullptr;
  return text_after([&] { return bridge.generate_prompt(std::move(*helper_name)); });
}

PyObject* write_chunk(Bridge& bridge, PyObject* const* args) {
  auto chunk = to_text(args[0], "chunk");
  if (!chunk) return nullptr;
  if (bridge.engine().in_orchestrator_pass()) return raise_text(PyExc_RuntimeError, kFeedFromPartial);
  // The interpreter lock goes before the orchestrator lock is taken: a run streaming on another
  // thread holds that lock while its partial callback waits for the interpreter.
  return none_after([&] { bridge.write_chunk(*chunk); });
}

PyObject* end_stream(Bridge& bridge, PyObject* const*) {
  if (bridge.engine().in_orchestrator_pass()) return raise_text(PyExc_RuntimeError, kFeedFromPartial);
  return text_after([&] { return bridge.end_stream(); });
}

PyObject* clear_listeners(Bridge& bridge, PyObject* const*) {
  return none_after([&] { bridge.clear_listeners(); });
}

// `run`'s input: a text that reads as one JSON document is that value; any other text is itself
// a JSON string.
std::optional<Json> run_input(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json::Expected<Json> value = json::parse(*text);
  if (value) return std::move(*value);
  return Json(*text);
}

// `run`'s initial stack: a JSON array of strings, or nothing (any other text is ignored).
std::optional<std::vector<std::string>> run_stack(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json::Expected<Json> value = json::parse(*text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& item : *value) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

PyObject* text_result(const std::string& text) { return text_to_python(text).release(); }

PyObject* run(Bridge& bridge, PyObject* const* args) {
  auto input = to_optional_text(args[0], "input");
  if (!input) return nullptr;
  auto stack = to_optional_text(args[1], "initial_stack_json");
  if (!stack) return nullptr;
  // The place is taken now, at the call, so that runs start in call order: the task itself
  // starts later, on a strand of its own. A cancelled run leaves the line at once: marked
  // leaving at the cancel (a session change waits for it instead of being refused), gone once
  // the cancellation reached the run, or at the cancel itself while a Python callback of the run
  // is running.
  auto place = std::make_shared<engine::RunGate::Place>(bridge.refs().engine->queue_run());
  std::weak_ptr<engine::RunGate::Place> left = place;
  CancelHooks hooks{[left] {
                      if (std::shared_ptr<engine::RunGate::Place> held = left.lock()) held->leave();
                    },
                    [left] {
                      if (std::shared_ptr<engine::RunGate::Place> held = left.lock()) {
                        held->mark_leaving();
                      }
                    }};
  auto stop = std::make_shared<TaskCancel>();
  return start_task(bridge.owner(),
                    run_task(bridge.refs(), std::move(place), run_input(*input), run_stack(*stack),
                             stop),
                    text_result, std::move(hooks), stop);
}

PyObject* process_intents(Bridge& bridge, PyObject* const*) {
  return start_task(bridge.owner(), process_intents_task(bridge.refs()), text_result);
}

PyObject* embed(Bridge& bridge, PyObject* const* args) {
  auto text = to_text(args[0], "text");
  if (!text) return nullptr;
  return start_task(bridge.owner(), embed_task(bridge.refs(), std::move(*text)),
                    [](const providers::Embedding& vector) {
                      return embedding_to_python(vector).release();
                    });
}

PyObject* embed_batch(Bridge& bridge, PyObject* const* args) {
  auto texts = to_texts(args[0], "texts");
  if (!texts) return nullptr;
  return start_task(bridge.owner(), embed_batch_task(bridge.refs(), std::move(*texts)),
                    [](const std::vector<providers::Embedding>& vectors) {
                      return embeddings_to_python(vectors).release();
                    });
}

// The callable is kept for the object (where the collector sees it) and wrapped by `make`; the
// adapter is stored with `store`.
template <class Make, class Store>
PyObject* store_callback(Bridge& bridge, PyObject* callable, Make make, Store store) {
  auto adapter = make(bridge.holdings().keep(callable));
  return none_after([&] { store(std::move(adapter)); });
}

PyObject* register_tool(Bridge& bridge, PyObject* const* args) {
  auto name = to_text(args[0], "name");
  if (!name) return nullptr;
  auto make = [&](std::shared_ptr<KeptCallable> kept) {
    return make_tool_callback(std::move(kept), *name);
  };
  return store_callback(bridge, args[1], make, [&](auto adapter) {
    bridge.register_tool(std::move(*name), std::move(adapter));
  });
}

PyObject* on_intent(Bridge& bridge, PyObject* const* args) {
  return store_callback(bridge, args[0], make_intent_handler,
                        [&](auto adapter) { bridge.on_intent(std::move(adapter)); });
}

PyObject* on_sub_engine_start(Bridge& bridge, PyObject* const* args) {
  return store_callback(bridge, args[0], make_sub_engine_start_handler,
                        [&](auto adapter) { bridge.on_sub_engine_start(std::move(adapter)); });
}

PyObject* on_sub_engine_complete(Bridge& bridge, PyObject* const* args) {
  return store_callback(bridge, args[0], make_sub_engine_complete_handler,
                        [&](auto adapter) { bridge.on_sub_engine_complete(std::move(adapter)); });
}

PyObject* on_middleware_event(Bridge& bridge, PyObject* const* args) {
  return store_callback(bridge, args[0], make_middleware_callback,
                        [&](auto adapter) { bridge.on_middleware_event(std::move(adapter)); });
}

PyObject* on_intent_partial(Bridge& bridge, PyObject* const* args) {
  return store_callback(bridge, args[0], make_intent_partial_handler,
                        [&](auto adapter) { bridge.on_intent_partial(std::move(adapter)); });
}

// The bodies by method name; the names, parameters and types come from the method table.
struct NamedBody {
  std::string_view name;
  PyObject* (*body)(Bridge& bridge, PyObject* const* args);
};

}  // namespace

const std::array<MethodSpec, kMethodCount>& method_specs() {
  static const std::array<MethodSpec, kMethodCount> specs = [] {
    static constexpr NamedBody bodies[] = {
      {"set_gemini_driver", set_gemini_driver},
      {"set_groq_driver", set_groq_driver},
      {"set_openai_driver", set_openai_driver},
      {"set_custom_driver", set_custom_driver},
      {"set_context", set_context},
      {"get_tool_names", get_tool_names},
      {"get_tool_schemas", get_tool_schemas},
      {"get_metadata", get_metadata},
      {"export_session", export_session},
      {"import_session", import_session},
      {"clear_session", clear_session},
      {"generate_prompt", generate_prompt},
      {"write_chunk", write_chunk},
      {"end_stream", end_stream},
      {"clear_listeners", clear_listeners},
      {"run", run},
      {"process_intents", process_intents},
      {"embed", embed},
      {"embed_batch", embed_batch},
      {"register_tool", register_tool},
      {"on_intent", on_intent},
      {"on_sub_engine_start", on_sub_engine_start},
      {"on_sub_engine_complete", on_sub_engine_complete},
      {"on_middleware_event", on_middleware_event},
      {"on_intent_partial", on_intent_partial},
    };
    std::array<MethodSpec, kMethodCount> built;
    for (std::size_t i = 0; i < kMethodCount; ++i) {
      const MethodShape& shape = method_shapes()[i];
      built[i].name = shape.name;
      for (const ParameterShape& param : shape.params) built[i].params.push_back(param.name);
      for (const NamedBody& named : bodies) {
        if (named.name == shape.name) built[i].body = named.body;
      }
      // A method of the table without a body is a build mistake that no caller could survive.
      if (built[i].body == nullptr) std::abort();
    }
    return built;
  }();
  return specs;
}

}  // namespace tolvane::python
