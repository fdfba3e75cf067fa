/*
 * Tests helper_agent_ir, which turns one named helper of a parent agent IR into an agent view of
 * its own. The view's tools are the helper's own tools, followed by the tools the parent grants
 * it. The view also carries a hand-off mode and a mix of helper-owned and parent-shared parts.
 * parent_text builds the parent document that most cases share, and tool_names flattens the
 * resulting tool list for order-sensitive comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/helper_view.h"
#include "engine_test_support.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;

// A parent with three tools (a, b, c), one helper "h" with its own tool "b", and the given
// grants and hand-off entries (JSON members, or empty).
std::string parent_text(const std::string& grants, const std::string& handoff,
                        const std::string& parent_tools = R"(["a", "b", "c"])") {
  // The comma goes before every entry but the first, because the text "[" alone has size 1. Each
  // tool gets empty params and a string return.
  std::string tools = "[";
  const Json names = testing::json_of(parent_tools);
  for (const Json& name : names) {
    if (tools.size() > 1) tools += ", ";
    tools += R"({"name": )" + json::compact(name) + R"(, "params": {}, "returns": "string"})";
  }
  tools += "]";
  // Two helpers share the name "h", and only the first has tool "b" with description "own". The
  // expectations on "own" therefore require the view to come from the first helper of that name.
  std::string text = R"({"name": "parent", "tools": )" + tools +
                     R"(, "helpers": [{"name": "h", "tools": [{"name": "b", "description": "own", "params": {}, "returns": "string"}]},)"
                     R"( {"name": "h", "description": "second of the name"}])";
  // An empty argument leaves the key out entirely, which differs from passing the text "null" as a
  // grants value.
  if (!grants.empty()) text += R"(, "helperToolGrants": {"h": )" + grants + "}";
  if (!handoff.empty()) text += R"(, "helperHandoff": {"h": )" + handoff + "}";
  return text + "}";
}

// The names are kept in tool order, so the comparisons check order as well as membership.
std::vector<std::string> tool_names(const ir::AgentIR& agent) {
  std::vector<std::string> names;
  for (const ir::ToolIR& tool : agent.tools) names.push_back(tool.name);
  return names;
}

using Names = std::vector<std::string>;

TEST(EngineHelperView, GrantsFollowTheParentsToolOrder) {
  struct Case {
    std::string name;
    std::string grants;
    Names granted;
    std::string parent_tools = R"(["a", "b", "c"])";
  };
  // Only the exact lowercase text "all" or an array of names grants tools. An array is filtered to
  // the parent's tools, deduplicated and put in parent order, so ["c", "a", "c"] gives a, c. Every
  // other value grants nothing.
  const Case cases[] = {
      {"no grants entry", "", {}},
      {"all", R"("all")", {"a", "b", "c"}},
      {"all on a parent without tools", R"("all")", {}, "[]"},
      {"all in another case", R"("ALL")", {}},
      {"another text", R"("a")", {}},
      {"an object", R"({"a": true})", {}},
      {"null", "null", {}},
      {"unknown names and non-texts are ignored", R"(["zzz", 7, "b"])", {"b"}},
      {"each tool once, in the parent's order", R"(["c", "a", "c"])", {"a", "c"}},
  };
  for (const Case& c : cases) {
    const auto view = helper_agent_ir(agent_from(parent_text(c.grants, "", c.parent_tools)), "h");
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(view->granted_tools, c.granted) << c.name;
    // The helper's own tool first; a granted tool of the same name stays beside it.
    Names tools = {"b"};
    tools.insert(tools.end(), c.granted.begin(), c.granted.end());
    EXPECT_EQ(tool_names(view->ir), tools) << c.name;
    EXPECT_EQ(view->ir.tools.front().description, "own") << c.name;
  }
}

TEST(EngineHelperView, HandoffModes) {
  struct Case {
    std::string handoff;
    HandoffMode mode;
  };
  // Only the exact texts "user" and "thenContinue" map to a mode. A different case, a trailing
  // space or no entry at all gives None.
  const Case cases[] = {
      {"", HandoffMode::None},
      {R"("user")", HandoffMode::User},
      {R"("thenContinue")", HandoffMode::ThenContinue},
      {R"("User")", HandoffMode::None},
      {R"("thencontinue")", HandoffMode::None},
      {R"("user ")", HandoffMode::None},
  };
  for (const Case& c : cases) {
    const auto view = helper_agent_ir(agent_from(parent_text("", c.handoff)), "h");
    ASSERT_TRUE(view.has_value()) << c.handoff;
    EXPECT_EQ(view->handoff, c.mode) << c.handoff;
  }
}

TEST(EngineHelperView, TakesTheHelpersOwnPartsAndTheParentsShared) {
  const ir::AgentIR parent = agent_from(R"({
    "name": "parent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "parent-model"}, "prompt": null}}],
    "output": {"kind": "direct", "type": "string"},
    "components": [{"name": "Card", "props": {}}],
    "types": {"Order": {"isOutput": false, "properties": {}}},
    "lifecycle": {"on": "start"},
    "tests": [1],
    "customIntents": [{"name": "parent_intent", "fields": {}}],
    "helperToolGrants": {"billing": "all"},
    "helperHandoff": {"billing": "user"},
    "helpers": [{
      "name": "billing",
      "description": "not part of the view",
      "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "helper-model"}, "prompt": null}}],
      "input": {"kind": "direct", "type": "string"},
      "context": {"kind": "properties", "fields": {}},
      "workflows": [{"flowName": "w", "returns": "string"}],
      "customIntents": [{"name": "escalate", "fields": {}}]
    }]
  })");
  const auto view = helper_agent_ir(parent, "billing");
  ASSERT_TRUE(view.has_value());
  const ir::AgentIR& agent = view->ir;
  // The name, model config, input, context, workflows and custom intents come from the helper.
  // Components, types and lifecycle come from the parent. Output, helpers, grants, hand-off and
  // tests are left empty.
  EXPECT_EQ(agent.name, "billing");
  ASSERT_EQ(agent.modelConfig.size(), 1u);
  EXPECT_TRUE(agent.input.has_value());
  EXPECT_FALSE(agent.output.has_value());
  EXPECT_TRUE(agent.context.has_value());
  ASSERT_EQ(agent.workflows.size(), 1u);
  EXPECT_TRUE(agent.helpers.empty());
  EXPECT_EQ(agent.components.size(), 1u);
  ASSERT_TRUE(agent.types.has_value());
  EXPECT_TRUE(agent.types->contains("Order"));
  EXPECT_FALSE(agent.helperToolGrants.has_value());
  EXPECT_FALSE(agent.helperHandoff.has_value());
  EXPECT_TRUE(agent.tests.empty());
  EXPECT_EQ(agent.lifecycle, parent.lifecycle);
  ASSERT_TRUE(agent.customIntents.has_value());
  ASSERT_EQ(agent.customIntents->size(), 1u);
  EXPECT_EQ(agent.customIntents->front().name, "escalate");

  // A helper without custom intents has none, whatever the parent declares.
  const auto second = helper_agent_ir(agent_from(parent_text("", "")), "h");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->ir.customIntents.has_value());
  EXPECT_FALSE(second->ir.types.has_value());
}

TEST(EngineHelperView, UnknownHelper) {
  // Helper lookup is case-sensitive, so "H" does not match "h" and an error carrying the name
  // comes back.
  const auto view = helper_agent_ir(agent_from(parent_text("", "")), "H");
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message(), "Unknown helper: H");
}

}  // namespace
}  // namespace tolvane::engine
