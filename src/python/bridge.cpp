/*
 * Backs the Python-facing Bridge. Creating one reads the agent definition from JSON, builds the
 * engine from its own copy of it, and takes the process-wide runtime, which is started at most
 * once and shared by every bridge. Each other method forwards a single call to the engine, turning
 * engine errors into their message text and JSON results into compact text. The driver setters
 * register providers under the ids "gemini", "groq" and "openai", or under a given id; Groq and
 * custom ids use the OpenAI-style driver with a base URL. The listener setters hand callbacks
 * straight to the engine.
 */
#include "python/bridge.h"

#include <mutex>

#include "engine/timing_log.h"
#include "json/write.h"
#include "providers/gemini_driver.h"
#include "providers/openai_driver.h"
#include "runtime/pool.h"

namespace tolvane::python {
namespace {

// The one-time start state: after the once-flag has run, `runtime` is set on success, or `failure`
// holds the error text on failure.
struct RuntimeCell {
  std::once_flag once;
  std::shared_ptr<const SharedRuntime> runtime;
  std::string failure;
};

RuntimeCell& runtime_cell() {
  // Heap-allocated and never deleted, so the cell, and the runtime pointer it holds, is never
  // destroyed during static destruction at exit.
  static RuntimeCell* instance = new RuntimeCell;  // never torn down
  return *instance;
}

}  // namespace

std::expected<std::shared_ptr<const SharedRuntime>, std::string> shared_runtime() {
  RuntimeCell& cell = runtime_cell();
  // Concurrent first callers wait here until one of them has run runtime::start; a failed start is
  // not retried, because the flag stays spent.
  std::call_once(cell.once, [&cell] {
    if (auto started = runtime::start(); !started) {
      cell.failure = started.error();
    } else {
      cell.runtime = std::make_shared<const SharedRuntime>();
    }
  });
  // A null runtime means the start failed, so every call returns the same remembered text.
  if (!cell.runtime) return std::unexpected(cell.failure);
  return cell.runtime;
}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::create(std::string_view ir_json) {
  // The span records how long parsing, engine construction and runtime loading each take, through
  // the marks after each step.
  engine::TimingLog span = engine::TimingLog::start(engine::kBridgeNewSpan);
  auto ir = ir::AgentIR::from_json_text(ir_json);
  // For example, malformed JSON yields "Failed to parse IR JSON: " followed by the parser's
  // message.
  if (!ir) return std::unexpected("Failed to parse IR JSON: " + ir.error());
  span.mark("parsed ir");
  auto shared_ir = std::make_shared<const ir::AgentIR>(std::move(*ir));
  // The engine gets its own copy of the IR, while the bridge keeps the shared one for tool names
  // and schemas.
  std::shared_ptr<engine::Engine> engine = engine::Engine::create(ir::AgentIR(*shared_ir));
  span.mark("constructed engine");
  // The runtime is taken last, so a failure to start it discards the engine that was just built.
  auto runtime = shared_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  span.mark("loaded shared runtime");
  return std::unique_ptr<Bridge>(
      new Bridge(Refs{std::move(engine), std::move(shared_ir), std::move(*runtime)}));
}

void Bridge::set_gemini_driver(std::string api_key) {
  engine().register_driver("gemini", std::make_shared<providers::GeminiDriver>(std::move(api_key)));
}

void Bridge::set_groq_driver(std::string api_key) {
  // Groq is reached through the OpenAI-compatible driver, pointed at the Groq base URL.
  engine().register_driver("groq", std::make_shared<providers::OpenAIDriver>(
                                       std::move(api_key), std::string(providers::kGroqBaseUrl)));
}

void Bridge::set_openai_driver(std::string api_key, std::optional<std::string> base_url) {
  engine().register_driver(
      "openai", std::make_shared<providers::OpenAIDriver>(std::move(api_key), std::move(base_url)));
}

void Bridge::set_custom_driver(std::string id, std::string api_key, std::string base_url) {
  engine().register_driver(std::move(id), std::make_shared<providers::OpenAIDriver>(
                                              std::move(api_key), std::move(base_url)));
}

void Bridge::set_context(Json value) { engine().set_context(std::move(value)); }

std::vector<std::string> Bridge::get_tool_names() const {
  std::vector<std::string> names;
  names.reserve(refs_.ir->tools.size());
  for (const ir::ToolIR& tool : refs_.ir->tools) names.push_back(tool.name);
  return names;
}

std::vector<Json> Bridge::tool_schemas() const {
  std::vector<Json> schemas;
  schemas.reserve(refs_.ir->tools.size());
  for (const ir::ToolIR& tool : refs_.ir->tools) {
    Json schema = Json::object();
    schema["name"] = tool.name;
    // A tool without a description gets JSON null rather than an empty string.
    schema["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    schema["parameters"] = tool.params;
    schema["returns"] = tool.returns;
    schemas.push_back(std::move(schema));
  }
  return schemas;
}

std::expected<std::string, std::string> Bridge::get_tool_schemas() const {
  Json list = Json::array();
  // Each per-tool object is moved into one array, so two tools give a two-element JSON list in IR
  // order.
  for (Json& schema : tool_schemas()) list.push_back(std::move(schema));
  return json::compact(list);
}

std::expected<std::string, std::string> Bridge::get_metadata() {
  return engine().metadata_json();
}

std::expected<std::string, std::string> Bridge::export_session() {
  Result<std::string> text = engine().export_session();
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::expected<void, std::string> Bridge::import_session(std::string_view text) {
  Result<engine::SessionChange> done = engine().import_session(text);
  if (!done) return std::unexpected(done.error().message());
  // Even a successful engine call can report a refusal, because a run is in flight; that refusal
  // becomes the fixed kImportDuringRun text.
  if (*done == engine::SessionChange::RefusedDuringRun) {
    return std::unexpected(std::string(kImportDuringRun));
  }
  return {};
}

std::expected<void, std::string> Bridge::clear_session() {
  // clear_session returns no error of its own; only a refusal during a run is turned into text.
  if (engine().clear_session() == engine::SessionChange::RefusedDuringRun) {
    return std::unexpected(std::string(kClearDuringRun));
  }
  return {};
}

std::expected<std::string, std::string> Bridge::generate_prompt(
    std::optional<std::string> helper_name) {
  Result<std::string> prompt =
      helper_name ? engine().generate_prompt(std::string_view(*helper_name))
                  : engine().generate_prompt();
  if (!prompt) return std::unexpected(prompt.error().message());
  return std::move(*prompt);
}

void Bridge::write_chunk(std::string_view chunk) { engine().write_chunk(chunk); }

std::expected<std::string, std::string> Bridge::end_stream() {
  return json::compact(engine().end_stream());
}

void Bridge::clear_listeners() {
  // The intent, sub-engine and middleware listeners are each cleared through their own engine
  // call.
  engine().clear_intent_listeners();
  engine().clear_sub_engine_listeners();
  engine().clear_middleware_listener();
}

void Bridge::register_tool(std::string name, engine::ToolCallbackPtr callback) {
  engine().register_tool(std::move(name), std::move(callback));
}

void Bridge::on_intent(engine::IntentHandlerPtr callback) {
  engine().set_intent_listener(std::move(callback));
}

void Bridge::on_sub_engine_start(engine::SubEngineStartHandlerPtr callback) {
  engine().set_sub_engine_start_listener(std::move(callback));
}

void Bridge::on_sub_engine_complete(engine::SubEngineCompleteHandlerPtr callback) {
  engine().set_sub_engine_complete_listener(std::move(callback));
}

void Bridge::on_middleware_event(engine::MiddlewareCallbackPtr callback) {
  engine().set_middleware_listener(std::move(callback));
}

void Bridge::on_intent_partial(engine::IntentPartialHandlerPtr callback) {
  engine().set_intent_partial_listener(std::move(callback));
}

}  // namespace tolvane::python
