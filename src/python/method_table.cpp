#include "python/method_table.h"

namespace tolvane::python {
namespace {

// Types of the callbacks, as the adapters call them: a tool is synchronous; the intent,
// middleware and sub-engine callbacks return awaitables, or as plain functions their answer
// itself; the partial callback's result is dropped.
constexpr const char* kTool = "Callable[[str], str]";
constexpr const char* kIntentHandler = "Callable[[str, str, str], Awaitable[str | None] | str | None]";
constexpr const char* kPartialHandler = "Callable[[str, str, str], object]";
constexpr const char* kMiddleware = "Callable[[str], Awaitable[str | None] | str | None]";
constexpr const char* kSubEngineStart = "Callable[[str, str], Awaitable[str | None] | str | None]";
constexpr const char* kSubEngineComplete = "Callable[[str, str], object]";

}  // namespace

const std::array<MethodShape, kMethodCount>& method_shapes() {
  static const std::array<MethodShape, kMethodCount> shapes = {{
      {"set_gemini_driver", {{"api_key", "str"}}, "None"},
      {"set_groq_driver", {{"api_key", "str"}}, "None"},
      {"set_openai_driver", {{"api_key", "str"}, {"base_url", "str | None"}}, "None"},
      {"set_custom_driver", {{"id", "str"}, {"api_key", "str"}, {"base_url", "str"}}, "None"},
      {"set_context", {{"context_json", "str"}}, "None"},
      {"get_tool_names", {}, "list[str]"},
      {"get_tool_schemas", {}, "str"},
      {"get_metadata", {}, "str"},
      {"export_session", {}, "str"},
      {"import_session", {{"json", "str"}}, "None"},
      {"clear_session", {}, "None"},
      {"generate_prompt", {{"helper_name", "str | None"}}, "str"},
      {"write_chunk", {{"chunk", "str"}}, "None"},
      {"end_stream", {}, "str"},
      {"clear_listeners", {}, "None"},
      {"run", {{"input", "str | None"}, {"initial_stack_json", "str | None"}},
       "asyncio.Future[str]"},
      {"process_intents", {}, "asyncio.Future[str]"},
      {"embed", {{"text", "str"}}, "asyncio.Future[list[float]]"},
      {"embed_batch", {{"texts", "Sequence[str]"}}, "asyncio.Future[list[list[float]]]"},
      {"register_tool", {{"name", "str"}, {"callback", kTool}}, "None"},
      {"on_intent", {{"callback", kIntentHandler}}, "None"},
      {"on_sub_engine_start", {{"callback", kSubEngineStart}}, "None"},
      {"on_sub_engine_complete", {{"callback", kSubEngineComplete}}, "None"},
      {"on_middleware_event", {{"callback", kMiddleware}}, "None"},
      {"on_intent_partial", {{"callback", kPartialHandler}}, "None"},
  }};
  return shapes;
}

}  // namespace tolvane::python
