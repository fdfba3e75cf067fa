/*
 * Tests how the engine builds the system prompt and the injected-context text that goes with it.
 * In block tool protocol the prompt is the agent's rendered prompt, a blank line, then the
 * protocol instructions; in native protocol it is the rendered prompt alone. Building the prompt
 * records the context keys it referred to in prompt_context_keys. injected_context later uses
 * those keys to move context values into a [binding] section, ahead of the [injected_context]
 * section. These keys form state shared through engine.state(): a failed build leaves them
 * unchanged, and a helper's prompt does not replace them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/prompt/protocol_instructions.h"
#include "engine_test_support.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;
using testing::agent_text;
using testing::engine_data_file;
using testing::engine_from;
using testing::json_of;

// Copies the key set inside the guarded access, so the comparison works on a snapshot rather than
// a reference into the state.
std::set<std::string> prompt_keys(Engine& engine) {
  return engine.state().prompt_context_keys->with([](std::set<std::string>& keys) { return keys; });
}

// The whole system prompt of each fixture agent, checked by hand: the agent's rendered prompt,
// a blank line, then the protocol instructions (with the binding rules when the prompt referred
// to context values); in native mode the rendered prompt alone. A helper's prompt lists what its
// view holds: its own tools and the granted ones, the parent's components and types.
TEST(EngineSystemPrompt, Goldens) {
  // When helper is set, the prompt comes from generate_prompt for that helper instead of the
  // engine's own build.
  struct Case {
    std::string fixture;
    std::string context;  // set before the build, or empty
    bool native;
    std::string golden;
    std::optional<std::string> helper = std::nullopt;
  };
  const Case cases[] = {
      {"agent_minimal.json", "", false, "agent_minimal.system_prompt.txt"},
      {"agent_context.json", R"({"shop": "Nordlys", "user": "Ada"})", false,
       "agent_context.system_prompt.txt"},
      {"agent_full.json", "", false, "agent_full.system_prompt.txt"},
      {"agent_full.json", "", true, "agent_full.native.system_prompt.txt"},
      {"agent_full.json", "", false, "agent_full.helper_billing.system_prompt.txt", "billing"},
  };
  for (const Case& c : cases) {
    ir::AgentIR agent = agent_from(engine_data_file(c.fixture));
    // This relies on the fixture's first model config having a default config; switching it to
    // native makes the golden hold the rendered prompt alone.
    if (c.native) agent.modelConfig.front().defaultConfig->toolProtocol = "native";
    const auto engine = Engine::create(std::move(agent));
    if (!c.context.empty()) engine->set_context(json_of(c.context));
    const auto prompt = c.helper ? engine->generate_prompt(*c.helper) : engine->state().build_system_prompt();
    ASSERT_TRUE(prompt.has_value()) << c.golden << ": " << prompt.error().message();
    EXPECT_EQ(*prompt, engine_data_file(c.golden)) << c.golden;
  }
}

TEST(EngineSystemPrompt, ToolProtocolDecidesTheInstructions) {
  struct Case {
    std::string name;
    std::string default_config_extra;
    bool instructions;
  };
  // A missing toolProtocol behaves like "block". The match is case-sensitive, so "Block" gets no
  // instructions, just as "native" does. The prompt "P" is the literal that agent_text writes.
  const Case cases[] = {
      {"no tool protocol means block", "", true},
      {"block", R"("toolProtocol": "block")", true},
      {"native", R"("toolProtocol": "native")", false},
      {"another text", R"("toolProtocol": "Block")", false},
  };
  for (const Case& c : cases) {
    const ir::AgentIR agent = agent_from(agent_text("a", "", c.default_config_extra));
    const std::string expected =
        c.instructions ? "P\n\n" + protocol_instructions(agent, false) : std::string("P");
    const auto prompt = Engine::create(agent)->state().build_system_prompt();
    ASSERT_TRUE(prompt.has_value()) << c.name;
    EXPECT_EQ(*prompt, expected) << c.name;
  }
}

TEST(EngineSystemPrompt, RendersThePromptValue) {
  struct Case {
    std::string name;
    std::string prompt;
    std::string text;  // before the instructions
    std::set<std::string> keys;
  };
  // A literal number or an object renders as empty text, yet the blank line and instructions still
  // follow. contextRef plan gives "@@plan"; a member access on ctx with path user.name gives
  // "@@user_name" but records only the top key user.
  const Case cases[] = {
      {"a number gives no text", R"({"type": "literal", "value": 7})", "", {}},
      {"an object gives no text", R"(["object", {"a": ["literal", 1]}])", "", {}},
      {"context values become symbols",
       R"(["parts", [["contextRef", "plan"], ["literal", " / "], ["memberAccess", ["varRef", "ctx"], ["user", "name"]]]])",
       "@@plan / @@user_name", {"plan", "user"}},
  };
  for (const Case& c : cases) {
    const std::string extra = R"("toolProtocol": "block")";
    std::string text = agent_text("a", "", extra);
    // 33 is the length of {"type": "literal", "value": "P"}. The replacement depends on agent_text
    // writing the prompt with exactly that spacing; otherwise find returns npos.
    text.replace(text.find(R"({"type": "literal", "value": "P"})"), 33, c.prompt);
    const ir::AgentIR agent = agent_from(text);
    const auto engine = Engine::create(agent);
    engine->set_context(json_of(R"({"plan": "pro", "user": {"name": "Ada"}})"));
    const auto prompt = engine->state().build_system_prompt();
    ASSERT_TRUE(prompt.has_value()) << c.name << ": " << prompt.error().message();
    // The binding rules are included exactly when the prompt recorded any keys.
    EXPECT_EQ(*prompt, c.text + "\n\n" + protocol_instructions(agent, !c.keys.empty())) << c.name;
    EXPECT_EQ(prompt_keys(*engine), c.keys) << c.name;
  }
}

TEST(EngineSystemPrompt, Failures) {
  struct Case {
    std::string name;
    std::string ir;
    std::string message;
  };
  // Messages are compared by prefix. The empty prefix in the last case checks only that the build
  // fails; the check below shows that error is passed through unwrapped.
  const Case cases[] = {
      {"no model configuration", R"({"name": "a"})", "Missing configuration: No model config"},
      {"no default configuration", R"({"name": "a", "modelConfig": [{}]})",
       "Missing configuration: No default config"},
      {"a prompt that is no expression",
       R"({"name": "a", "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "nope"}}}]})",
       "Evaluation error: Prompt parse error: "},
      {"a rendering error comes through unchanged",
       R"({"name": "a", "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"}, "prompt": ["varRef", "missing"]}}]})",
       ""},
  };
  for (const Case& c : cases) {
    const auto engine = engine_from(c.ir);
    // Seeds the keys with a sentinel, so the check below can show that a failed build leaves the
    // recorded keys as they were.
    engine->state().prompt_context_keys->with([](std::set<std::string>& keys) { keys = {"kept"}; });
    const auto prompt = engine->state().build_system_prompt();
    ASSERT_FALSE(prompt.has_value()) << c.name;
    EXPECT_EQ(prompt.error().message().substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(prompt_keys(*engine), std::set<std::string>{"kept"}) << c.name;
  }
  const auto unknown = engine_from(R"({"name": "a", "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"}, "prompt": ["varRef", "missing"]}}]})")
                           ->state().build_system_prompt();
  ASSERT_FALSE(unknown.has_value());
  // Non-null only for the VariableNotFound alternative, which shows the rendering error reaches
  // the caller as the evaluator produced it.
  EXPECT_NE(unknown.error().get_if<EngineError::VariableNotFound>(), nullptr) << unknown.error().message();
}

TEST(EngineSystemPrompt, HelperPromptsComeFromTheHelpersView) {
  const std::string parent = R"({
    "name": "parent",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"}, "prompt": ["contextRef", "plan"]}}],
    "helpers": [
      {"name": "bare"},
      {"name": "clerk", "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
        "prompt": ["parts", [["literal", "Clerk for "], ["contextRef", "shop"]]], "toolProtocol": "native"}}]}
    ]
  })";
  const auto engine = engine_from(parent);
  engine->set_context(json_of(R"({"shop": "Nordlys"})"));
  ASSERT_TRUE(engine->generate_prompt().has_value());
  // The parent's prompt refers to plan, which the context lacks, yet the build succeeds and still
  // records plan.
  EXPECT_EQ(prompt_keys(*engine), std::set<std::string>{"plan"});

  // The clerk uses native protocol, so its prompt is just the rendered parts. It refers to shop,
  // but the recorded keys stay those of the parent's last build.
  const auto clerk = engine->generate_prompt("clerk");
  ASSERT_TRUE(clerk.has_value()) << clerk.error().message();
  EXPECT_EQ(*clerk, "Clerk for @@shop");
  EXPECT_EQ(prompt_keys(*engine), std::set<std::string>{"plan"});

  const auto bare = engine->generate_prompt("bare");
  ASSERT_FALSE(bare.has_value());
  // A helper without a model configuration fails the same way an agent without one does.
  EXPECT_EQ(bare.error().message(), "Missing configuration: No model config");
  const auto unknown = engine->generate_prompt("nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Unknown helper: nobody");
}

TEST(EngineInjectedContext, BindingsThenOtherValues) {
  struct Case {
    std::string name;
    std::string context;  // set with set_context; empty for none
    std::set<std::string> keys;
    std::optional<std::string> expected;
  };
  // Keys come out in byte order ("B" < "a" < "b") with values as compact JSON. Null, "", [] and {}
  // are skipped in both sections, while false and 0 are kept. A recorded key that is missing from
  // the context, such as missing, adds nothing. Two non-empty sections are separated by one blank
  // line. A non-object passed to set_context appears under dynamic_context.
  const Case cases[] = {
      {"no context", "", {}, std::nullopt},
      {"keys in byte order, strings quoted", R"({"b": 1, "a": "x", "B": true})", {},
       "[injected_context]\nB = true\na = \"x\"\nb = 1\n[/injected_context]"},
      {"a referenced key binds the whole value; empty values are skipped",
       R"({"user": {"name": "Ada", "tags": []}, "plan": ""})", {"user"},
       "[binding]\n@@user is {\"name\":\"Ada\",\"tags\":[]}\n[/binding]"},
      {"bindings first, then a blank line, then the rest",
       R"({"z": [1], "plan": "pro", "a": null, "o": {}})", {"plan", "missing"},
       "[binding]\n@@plan is \"pro\"\n[/binding]\n\n[injected_context]\nz = [1]\n[/injected_context]"},
      {"false and 0 are shown", R"({"f": false, "n": 0})", {"n"},
       "[binding]\n@@n is 0\n[/binding]\n\n[injected_context]\nf = false\n[/injected_context]"},
      {"only empty values", R"({"a": null, "b": "", "c": [], "d": {}})", {"a"}, std::nullopt},
      {"a non-object value lands under dynamic_context", R"("note")", {},
       "[injected_context]\ndynamic_context = \"note\"\n[/injected_context]"},
  };
  for (const Case& c : cases) {
    const auto engine = engine_from(agent_text("a"));
    if (!c.context.empty()) engine->set_context(json_of(c.context));
    // Sets the keys directly, standing in for what a prompt build would record.
    engine->state().prompt_context_keys->with([&](std::set<std::string>& keys) { keys = c.keys; });
    EXPECT_EQ(engine->state().injected_context(), c.expected) << c.name;
  }

  // A context that is not an object (only a direct write can make one) shows nothing.
  const auto engine = engine_from(agent_text("a"));
  engine->state().context->with([](std::optional<Json>& value) { value = Json::array({1}); });
  EXPECT_EQ(engine->state().injected_context(), std::nullopt);
}

TEST(EngineInjectedContext, FollowsTheKeysOfTheLastPrompt) {
  const auto engine = Engine::create(agent_from(engine_data_file("agent_context.json")));
  engine->set_context(json_of(R"({"user": "Ada", "shop": "Nordlys", "locale": "nb"})"));
  // No prompt has been built yet, so no keys are recorded and every value falls under
  // injected_context.
  EXPECT_EQ(engine->state().injected_context(),
            "[injected_context]\nlocale = \"nb\"\nshop = \"Nordlys\"\nuser = \"Ada\"\n[/injected_context]");
  ASSERT_TRUE(engine->state().build_system_prompt().has_value());
  // Building the agent_context prompt records shop and user, so they move into [binding] while
  // locale stays behind.
  EXPECT_EQ(engine->state().injected_context(),
            "[binding]\n@@shop is \"Nordlys\"\n@@user is \"Ada\"\n[/binding]\n\n"
            "[injected_context]\nlocale = \"nb\"\n[/injected_context]");
}

}  // namespace
}  // namespace tolvane::engine
