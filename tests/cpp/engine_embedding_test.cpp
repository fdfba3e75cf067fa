/*
 * Tests Engine::embedding_target. It turns the embedding declared in the agent's first default
 * configuration either into a registered driver, a model name and optional evaluated options, or
 * into an error. Each test builds the IR, registers IdleDriver instances under provider ids, and
 * then compares either the error message or the chosen driver, model and options.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine_test_support.h"

namespace tolvane::engine {
namespace {

using testing::engine_from;
using testing::json_of;

// An agent whose first default configuration declares `embedding` (a JSON value, or nothing).
std::string agent_with_embedding(const std::string& embedding) {
  // The object stays open so an embedding member can be appended before it is closed. An empty
  // argument leaves the key out entirely, which the "no embedding" case relies on.
  std::string config = R"({"model": {"type": "openai", "modelName": "chat"}, "prompt": null)";
  if (!embedding.empty()) config += R"(, "embedding": )" + embedding;
  return R"({"name": "a", "modelConfig": [{"defaultConfig": )" + config + "}}]}";
}

// Cases are ordered by which check fails first. The second case shows that a missing default
// configuration in the first modelConfig entry is reported even though a later block declares a
// full embedding.
TEST(EngineEmbeddingTarget, FailuresInTheirOrder) {
  struct Case {
    std::string name;
    std::string ir;
    std::string message;
  };
  const Case cases[] = {
      {"no model configuration, whatever else is wrong", R"({"name": "a", "modelConfig": []})",
       "Missing configuration: No model config"},
      {"no default configuration, a later block declaring one",
       R"({"name": "a", "modelConfig": [{}, {"defaultConfig": {"model": {"type": "openai", "modelName": "m"},)"
       R"( "prompt": null, "embedding": {"type": "openai", "modelName": "e"}}}]})",
       "Missing configuration: No default config"},
      {"no embedding", agent_with_embedding(""), "Missing configuration: No embedding model configured"},
      {"the evaluation fails",
       agent_with_embedding(R"({"type": "openai", "modelName": "e", "config": ["functionCall", "f", []]})"),
       "Unknown function or tool: f"},
      {"a model reference resolves to gemini but has no model name",
       agent_with_embedding(R"(["modelRef", "default"])"),
       "Missing configuration: modelName is required for embedding"},
      {"no driver under the provider id", agent_with_embedding(R"({"type": "groq", "modelName": "e"})"),
       "No driver configured for engine"},
      {"a custom provider looks up its own id",
       agent_with_embedding(R"({"type": "custom", "id": "custom", "url": "http://x", "modelName": "e"})"),
       "No driver configured for engine"},
  };
  for (const Case& c : cases) {
    const auto engine = engine_from(c.ir);
    // Only "openai" and "lab" have drivers. So the groq case, and the custom provider whose id is
    // "custom", fail the driver lookup even though "lab" exists.
    engine->register_driver("openai", std::make_shared<testing::IdleDriver>());
    engine->register_driver("lab", std::make_shared<testing::IdleDriver>());
    const auto target = engine->embedding_target();
    ASSERT_FALSE(target.has_value()) << c.name;
    // Only a prefix of the message is compared, so an error may carry more detail after it.
    EXPECT_EQ(target.error().message().substr(0, c.message.size()), c.message)
        << c.name << ": " << target.error().message();
  }
}

// A custom provider is looked up by its id and other providers by their type. Options are the
// evaluated config expression, compacted, or absent when there is no config.
TEST(EngineEmbeddingTarget, FindsTheDriverAndOptions) {
  struct Case {
    std::string name;
    std::string embedding;
    std::string driver_id;
    std::string model;
    std::optional<std::string> options;
  };
  const Case cases[] = {
      {"provider kind as id, no options", R"({"type": "openai", "modelName": "e"})", "openai", "e", std::nullopt},
      {"custom provider by its id, with options",
       R"({"type": "custom", "id": "lab", "url": "http://x", "modelName": "e2", "config": ["object", {"dims": ["literal", 8]}]})",
       "lab", "e2", R"({"dims":8})"},
      {"the context is bound as context",
       R"({"type": "gemini", "modelName": "e3", "config": ["object", {"plan": ["memberAccess", ["varRef", "context"], ["plan"]]}]})",
       "gemini", "e3", R"({"plan":"pro"})"},
  };
  for (const Case& c : cases) {
    const auto engine = engine_from(agent_with_embedding(c.embedding));
    // The third case reads plan from the variable context, which holds this object, so its options
    // come out as {"plan":"pro"}.
    engine->set_context(json_of(R"({"plan": "pro"})"));
    // Drivers are registered under all four ids so each case finds its own. expected is read from
    // the table afterwards so the driver can be compared by pointer.
    for (const char* id : {"openai", "gemini", "lab", "custom"}) {
      engine->register_driver(id, std::make_shared<testing::IdleDriver>());
    }
    const ModelDriverPtr expected =
        engine->state().drivers->with([&](DriverTable& table) { return table.at(c.driver_id); });
    const auto target = engine->embedding_target();
    ASSERT_TRUE(target.has_value()) << c.name << ": " << target.error().message();
    EXPECT_EQ(target->driver, expected) << c.name;
    EXPECT_EQ(target->model_name, c.model) << c.name;
    EXPECT_EQ(target->options ? std::optional(json::compact(*target->options)) : std::nullopt, c.options)
        << c.name;
  }
}

// The same context is reachable only under the name context. A reference to ctx fails evaluation
// with "Variable not found: ctx".
TEST(EngineEmbeddingTarget, ContextIsNotBoundAsCtx) {
  const auto engine = engine_from(agent_with_embedding(
      R"({"type": "openai", "modelName": "e", "config": ["object", {"plan": ["memberAccess", ["varRef", "ctx"], ["plan"]]}]})"));
  engine->set_context(json_of(R"({"plan": "pro"})"));
  engine->register_driver("openai", std::make_shared<testing::IdleDriver>());
  const auto target = engine->embedding_target();
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().message(), "Variable not found: ctx");
}

}  // namespace
}  // namespace tolvane::engine
