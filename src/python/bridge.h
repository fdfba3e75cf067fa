#pragma once
// The object behind a TolvaneNative instance: shared references to the engine, to the agent
// definition as read and to the process-wide runtime. Each synchronous method of the class calls
// one operation here, on the calling thread; a failure comes back as its text. The awaitable
// methods take a copy of the references (`refs`) and work on the engine directly.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/host.h"
#include "ir/agent.h"
#include "json/value.h"
#include "python/holdings.h"

namespace tolvane::python {

// The process-wide runtime every bridge holds: the runtime's pool, started by the first bridge.
// Nothing is scheduled through this handle; it records that the runtime exists.
struct SharedRuntime {};

// The runtime, created on first use; a failure to create it is remembered and given to every
// later caller.
std::expected<std::shared_ptr<const SharedRuntime>, std::string> shared_runtime();

// The session belongs to a run in flight: the host may not replace or clear it meanwhile.
inline constexpr std::string_view kImportDuringRun =
    "cannot import a session while a run is in progress";
inline constexpr std::string_view kClearDuringRun =
    "cannot clear the session while a run is in progress";

class Bridge {
 public:
  struct Refs {
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<const ir::AgentIR> ir;
    std::shared_ptr<const SharedRuntime> runtime;
  };

  // Reads the agent definition, builds the engine from a copy of it and takes the runtime. The
  // error text is what Python receives as a ValueError.
  static std::expected<std::unique_ptr<Bridge>, std::string> create(std::string_view ir_json);

  const Refs& refs() const { return refs_; }
  engine::Engine& engine() const { return *refs_.engine; }
  // The Python objects kept for the engine: every callable its adapters were made from.
  Holdings& holdings() const { return *holdings_; }
  // The TolvaneNative object this bridge is behind (borrowed: the object owns the bridge). A
  // task takes a reference to it, so that the object lives while the task runs.
  PyObject* owner() const { return owner_; }
  void set_owner(PyObject* owner) { owner_ = owner; }

  void set_gemini_driver(std::string api_key);
  void set_groq_driver(std::string api_key);
  void set_openai_driver(std::string api_key, std::optional<std::string> base_url);
  void set_custom_driver(std::string id, std::string api_key, std::string base_url);
  void set_context(Json value);
  std::vector<std::string> get_tool_names() const;
  std::expected<std::string, std::string> get_tool_schemas() const;
  std::expected<std::string, std::string> get_metadata();
  std::expected<std::string, std::string> export_session();
  // Both refuse while a run of the engine is in flight, from its call to its end.
  std::expected<void, std::string> import_session(std::string_view text);
  std::expected<void, std::string> clear_session();
  std::expected<std::string, std::string> generate_prompt(std::optional<std::string> helper_name);
  void write_chunk(std::string_view chunk);
  std::expected<std::string, std::string> end_stream();
  void clear_listeners();
  void register_tool(std::string name, engine::ToolCallbackPtr callback);
  void on_intent(engine::IntentHandlerPtr callback);
  void on_sub_engine_start(engine::SubEngineStartHandlerPtr callback);
  void on_sub_engine_complete(engine::SubEngineCompleteHandlerPtr callback);
  void on_middleware_event(engine::MiddlewareCallbackPtr callback);
  void on_intent_partial(engine::IntentPartialHandlerPtr callback);

  // One object per declared tool, in IR order: "name", "description" (null when none),
  // "parameters" and "returns" as the IR gives them.
  std::vector<Json> tool_schemas() const;

 private:
  explicit Bridge(Refs refs) : refs_(std::move(refs)), holdings_(Holdings::make()) {}

  Refs refs_;
  const std::shared_ptr<Holdings> holdings_;
  PyObject* owner_ = nullptr;
};

}  // namespace tolvane::python
