#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine_test_support.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;
using testing::agent_text;
using testing::engine_data_file;
using testing::engine_from;
using testing::json_of;

std::string session_data_file(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/session/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json exported(Engine& engine) {
  const auto text = engine.export_session();
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text ? json_of(*text) : Json();
}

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
  EXPECT_EQ(json::compact(document["turns"]), json::compact(source["turns"]));
  EXPECT_EQ(json::compact(document["stack"]), json::compact(source["stack"]));
  EXPECT_EQ(json::compact(document["initialInput"]), json::compact(source["initialInput"]));
  const auto prompt = first->build_system_prompt();
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(document["systemPrompt"], *prompt);
  EXPECT_EQ(json::compact(document["bindingCursor"]),
            json::compact(Json{{"turnIndex", source["turns"].size() - 1},
                               {"role", "user"},
                               {"input", *first->injected_context()}}));
  // The stored prompt stays the imported one.
  EXPECT_EQ(first->session->with([](auto& state) { return state.system_prompt; }),
            source["systemPrompt"].get<std::string>());
}

TEST(EngineSession, BindingCursorFollowsTheInjectedContext) {
  const auto engine = engine_from(agent_text("a"));
  // Nothing injected: no cursor, even after importing one.
  ASSERT_TRUE(engine->import_session(R"({"systemPrompt": "old", "turns": [], "stack": [],
      "bindingCursor": {"turnIndex": 3, "role": "user", "input": "stale"}})").has_value());
  Json document = exported(*engine);
  EXPECT_FALSE(document.contains("bindingCursor"));
  EXPECT_NE(document["systemPrompt"], "old");
  EXPECT_EQ(document["systemPrompt"].get<std::string>().substr(0, 3), "P\n\n");

  // No turns: the cursor has no index.
  engine->set_context(json_of(R"({"plan": "pro", "empty": ""})"));
  document = exported(*engine);
  EXPECT_EQ(json::compact(document["bindingCursor"]),
            R"({"turnIndex":null,"role":"user","input":"[injected_context]\nplan = \"pro\"\n[/injected_context]"})");
}

TEST(EngineSession, FailuresLeaveTheSessionAlone) {
  const auto engine = engine_from(R"({"name": "a"})");
  ASSERT_TRUE(engine->import_session(R"({"systemPrompt": null, "turns": [{"input": "hi", "model_response": "yo"}], "stack": ["a"]})")
                  .has_value());
  const auto failed_export = engine->export_session();
  ASSERT_FALSE(failed_export.has_value());
  EXPECT_EQ(failed_export.error().message(), "Missing configuration: No model config");

  const char* bad_documents[] = {"not json", R"({"turns": []})", R"({"turns": [], "stack": [], "stack": []})",
                                 R"({"turns": 5, "stack": []})"};
  for (const char* bad : bad_documents) {
    const auto imported = engine->import_session(bad);
    ASSERT_FALSE(imported.has_value()) << bad;
    EXPECT_EQ(imported.error().message().rfind("Serialization error: ", 0), 0u) << imported.error().message();
    engine->session->with([&](session::SessionState& state) {
      ASSERT_EQ(state.turns.size(), 1u) << bad;
      EXPECT_EQ(state.turns[0].input, "hi") << bad;
      EXPECT_EQ(state.stack, std::vector<std::string>{"a"}) << bad;
    });
  }
}

TEST(EngineEventContext, StackAndRootFromTheSession) {
  const auto engine = engine_from(agent_text("root_agent"));
  EXPECT_EQ(json::compact(engine->event_context("root_agent", std::nullopt, std::nullopt).to_json_value()),
            R"({"activeAgent":"root_agent","stack":[],"rootAgent":"root_agent","systemPrompt":null,"rawBlock":null})");
  engine->session->with([](session::SessionState& state) { state.stack = {"first", "helper"}; });
  EXPECT_EQ(json::compact(engine->event_context("helper", "[tool_call: t][/tool_call]", "S").to_json_value()),
            R"({"activeAgent":"helper","stack":["first","helper"],"rootAgent":"first","systemPrompt":"S",)"
            R"("rawBlock":"[tool_call: t][/tool_call]"})");
}

}  // namespace
}  // namespace tolvane::engine
