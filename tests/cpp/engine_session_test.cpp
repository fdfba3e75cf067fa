/*
 * Tests how the engine saves and restores a session document. A saved session imported into a
 * fresh engine must export to the same text. The binding cursor and system prompt are rebuilt from
 * the current agent and context rather than copied from the document. A rejected import must leave
 * the stored state untouched. Model output may be nested only as deep as the readers accept. Tests
 * set up state either through `import_session` or by writing straight into the session under
 * `session->with`, then compare compact JSON.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine_test_support.h"
#include "json/depth.h"
#include "protocol/orchestrator_body.h"
#include "providers/openai_chunk.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;
using testing::agent_text;
using testing::engine_data_file;
using testing::engine_from;
using testing::json_of;

// A missing fixture only records a non-fatal failure and yields an empty string, so the import
// assertion that follows fails instead of the test crashing.
std::string session_data_file(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/session/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// On export failure this records the error message and returns a default `Json`, so later key
// checks fail rather than dereferencing an empty result.
Json exported(Engine& engine) {
  const auto text = engine.export_session();
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text ? json_of(*text) : Json();
}

// The second engine has the same agent and context and imports the first export; equal exports
// show that one export already reaches a fixed point.
TEST(EngineSession, ExportImportExportKeepsTheDocument) {
  const auto first = Engine::create(agent_from(engine_data_file("agent_context.json")));
  first->set_context(json_of(R"({"shop": "Nordlys", "user": "Ada", "locale": "nb"})"));
  const std::string original = session_data_file("full_session.json");
  ASSERT_TRUE(first->import_session(original).has_value());
  const auto once = first->export_session();
  ASSERT_TRUE(once.has_value()) << once.error().message();

  const auto second = Engine::create(agent_from(engine_data_file("agent_context.json")));
  second->set_context(json_of(R"({"shop": "Nordlys", "user": "Ada", "locale": "nb"})"));
  ASSERT_TRUE(second->import_session(*once).has_value());
  const auto twice = second->export_session();
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, *once);

  // Turns, stack and initial input come through; prompt and cursor are derived afresh.
  const Json source = json_of(original);
  const Json document = json_of(*once);
  // Compact forms are compared so that layout differences in the fixture file do not matter.
  EXPECT_EQ(json::compact(document["turns"]), json::compact(source["turns"]));
  EXPECT_EQ(json::compact(document["stack"]), json::compact(source["stack"]));
  EXPECT_EQ(json::compact(document["initialInput"]), json::compact(source["initialInput"]));
  // The exported prompt is the one rebuilt from agent and context, not the fixture's
  // `systemPrompt`.
  const auto prompt = first->state().build_system_prompt();
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(document["systemPrompt"], *prompt);
  // With turns present, the cursor points at the last turn, index `size() - 1`, and carries the
  // injected context text.
  EXPECT_EQ(json::compact(document["bindingCursor"]),
            json::compact(Json{{"turnIndex", source["turns"].size() - 1},
                               {"role", "user"},
                               {"input", *first->state().injected_context()}}));
  // The stored prompt stays the imported one.
  EXPECT_EQ(first->state().session->with([](auto& state) { return state.system_prompt; }),
            source["systemPrompt"].get<std::string>());
}

// No `set_context` call here, so there is nothing injected.
TEST(EngineSession, BindingCursorFollowsTheInjectedContext) {
  const auto engine = engine_from(agent_text("a"));
  // Nothing injected: no cursor, even after importing one.
  ASSERT_TRUE(engine->import_session(R"({"systemPrompt": "old", "turns": [], "stack": [],
      "bindingCursor": {"turnIndex": 3, "role": "user", "input": "stale"}})").has_value());
  // Both the imported `bindingCursor` and the `"old"` prompt are dropped on export, because each
  // is derived afresh.
  Json document = exported(*engine);
  EXPECT_FALSE(document.contains("bindingCursor"));
  EXPECT_NE(document["systemPrompt"], "old");
  EXPECT_EQ(document["systemPrompt"].get<std::string>().substr(0, 3), "P\n\n");

  // No turns: the cursor has no index.
  engine->set_context(json_of(R"({"plan": "pro", "empty": ""})"));
  // Only `plan` shows up in the injected block; the `empty` key with an empty string value is left
  // out.
  document = exported(*engine);
  EXPECT_EQ(json::compact(document["bindingCursor"]),
            R"({"turnIndex":null,"role":"user","input":"[injected_context]\nplan = \"pro\"\n[/injected_context]"})");
}

// This agent has no model config, so import still succeeds but export fails with the
// missing-configuration message.
TEST(EngineSession, FailuresLeaveTheSessionAlone) {
  const auto engine = engine_from(R"({"name": "a"})");
  ASSERT_TRUE(engine->import_session(R"({"systemPrompt": null, "turns": [{"input": "hi", "model_response": "yo"}], "stack": ["a"]})")
                  .has_value());
  const auto failed_export = engine->export_session();
  ASSERT_FALSE(failed_export.has_value());
  EXPECT_EQ(failed_export.error().message(), "Missing configuration: No model config");

  // The rejected inputs are: text that is not JSON, a document without `stack`, a duplicated
  // `stack` key, and `turns` that is not an array.
  const char* bad_documents[] = {"not json", R"({"turns": []})", R"({"turns": [], "stack": [], "stack": []})",
                                 R"({"turns": 5, "stack": []})"};
  for (const char* bad : bad_documents) {
    const auto imported = engine->import_session(bad);
    ASSERT_FALSE(imported.has_value()) << bad;
    // `rfind(prefix, 0) == 0` is a starts-with test on the error message.
    EXPECT_EQ(imported.error().message().rfind("Serialization error: ", 0), 0u) << imported.error().message();
    // The single turn and the `["a"]` stack from the first import must survive every failed
    // import, so nothing is partly applied.
    engine->state().session->with([&](session::SessionState& state) {
      ASSERT_EQ(state.turns.size(), 1u) << bad;
      EXPECT_EQ(state.turns[0].input, "hi") << bad;
      EXPECT_EQ(state.stack, std::vector<std::string>{"a"}) << bad;
    });
  }
}

// The arguments of a native tool call whose JSON text nests `depth` deep, as the OpenAI stream
// reader takes them.
Json native_arguments(std::size_t depth) {
  // `depth - 1` bracket pairs inside one object give `depth` levels; for example, depth 3 gives
  // `{"a": [[]]}`.
  const std::string text =
      "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  // The argument text is encoded as a JSON string, the form in which a stream chunk carries it.
  Json chunk = json_of(
      R"({"choices": [{"finish_reason": "tool_calls", "delta": {"tool_calls": [{"index": 0, )"
      R"("id": "c1", "function": {"name": "tool_search", "arguments": )" +
      json::compact(Json(text)) + "}}]}}]}");
  providers::ToolCallMap calls;
  std::vector<providers::DriverEvent> events;
  providers::openai_chunk_events(std::move(chunk), calls, events);
  // The `tool_calls` finish reason makes the reader emit two events; the tool call is taken from
  // the last one, or an empty `Json` if it is not a tool call.
  EXPECT_EQ(events.size(), 2u);
  const auto* call = std::get_if<providers::DriverEvent::ToolCall>(&events.back().value);
  return call != nullptr ? call->arguments : Json();
}

// A session whose one turn keeps `arguments` in each place the document keeps model output: the
// native call's record, the deepest, and its result's record.
std::string session_with_arguments(const Json& arguments) {
  // The turn is pushed directly into session state, bypassing import, so the export holds
  // `arguments` exactly as given.
  const auto engine = engine_from(agent_text("a"));
  session::Turn turn;
  turn.input = "hi";
  turn.protocol = "native";
  session::NativeAssistantTurn assistant;
  assistant.tool_calls.push_back({"c1", "tool_search", "search", "tool_call", arguments});
  turn.native_assistant_turn = std::move(assistant);
  turn.native_tool_results = std::vector<session::NativeToolResult>{
      {"c1", "tool_search", "search", "tool_call", arguments, Json("ok")}};
  engine->state().session->with([&](session::SessionState& state) { state.turns.push_back(turn); });
  const auto text = engine->export_session();
  EXPECT_TRUE(text.has_value());
  // Yields an empty string if export fails, which the importing callers then reject.
  return text.value_or("");
}

// What the readers of model output take is kept in the session document and must read back: at
// the deepest they take, an exported session imports; one level deeper would not, which the
// readers leave unread (a key line keeps it as text, a native call's arguments stay raw).
TEST(EngineSession, ModelOutputAtItsDeepestReadsBack) {
  // `n` is the deepest nesting the model-output readers accept.
  const std::size_t n = json::kMaxModelValueNesting;
  // `n - 1` arrays under the top-level object make the parsed value exactly `n` deep.
  const std::optional<Json> from_block = protocol::parse_block_object_lenient(
      "a: " + std::string(n - 1, '[') + "1" + std::string(n - 1, ']'));
  ASSERT_TRUE(from_block.has_value());
  const Json from_native = native_arguments(n);
  // Each source must import without error and re-export to the identical text.
  for (const Json& arguments : {*from_block, from_native}) {
    ASSERT_EQ(json::nesting_depth(arguments), n);
    const std::string exported = session_with_arguments(arguments);
    const auto engine = engine_from(agent_text("a"));
    const auto imported = engine->import_session(exported);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_EQ(engine->export_session().value_or(""), exported);
  }

  // Wrapping the native value `a` in one more array gives depth `n + 1`, which no reader would
  // produce.
  Json deeper = Json::object();
  deeper["a"] = Json::array({from_native["a"]});
  const auto imported =
      engine_from(agent_text("a"))->import_session(session_with_arguments(deeper));
  // Import rejects that document with a recursion-limit message.
  ASSERT_FALSE(imported.has_value());
  EXPECT_NE(imported.error().message().find("recursion limit exceeded"), std::string::npos);
  // With `n` bracket pairs, the block reader keeps the value as text, so the object is only one
  // level deep.
  EXPECT_EQ(json::nesting_depth(*protocol::parse_block_object_lenient(
                "a: " + std::string(n, '[') + "1" + std::string(n, ']'))),
            1u);
  // The native reader keeps over-deep arguments unparsed under `_raw_arguments`.
  EXPECT_TRUE(native_arguments(n + 1).contains("_raw_arguments"));
}

// With an empty stack, the root is the active agent; once the stack is set, the root is its first
// entry. The last two arguments become `systemPrompt` and `rawBlock`, and `nullopt` becomes
// `null`.
TEST(EngineEventContext, StackAndRootFromTheSession) {
  const auto engine = engine_from(agent_text("root_agent"));
  EXPECT_EQ(json::compact(engine->state().event_context("root_agent", std::nullopt, std::nullopt).to_json_value()),
            R"({"activeAgent":"root_agent","stack":[],"rootAgent":"root_agent","systemPrompt":null,"rawBlock":null})");
  engine->state().session->with([](session::SessionState& state) { state.stack = {"first", "helper"}; });
  EXPECT_EQ(json::compact(engine->state().event_context("helper", "[tool_call: t][/tool_call]", "S").to_json_value()),
            R"({"activeAgent":"helper","stack":["first","helper"],"rootAgent":"first","systemPrompt":"S",)"
            R"("rawBlock":"[tool_call: t][/tool_call]"})");
}

}  // namespace
}  // namespace tolvane::engine
