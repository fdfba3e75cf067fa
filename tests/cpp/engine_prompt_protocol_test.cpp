/*
 * Tests protocol_instructions, which writes the block-protocol rules for an agent. The text starts
 * with fixed opening lines, adds rules for what the agent declares, then a "Blocks:" list, one
 * section per declared kind, and an optional "Constraints:" section. The second argument adds the
 * binding rules, used when the prompt refers to context keys. Expected texts come either from
 * golden files or from lines() joined from the shared constants below.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/prompt/protocol_instructions.h"
#include "engine_prompt_support.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;
using testing::engine_data_file;
using testing::lines;

// These are lines that appear verbatim in many expected texts. The action rule appears only when
// actions are declared, the UI rule only with components, and the two binding rules only when
// context keys are used.
constexpr std::string_view kOpening = "You are an execution engine. Respond only with valid protocol blocks.";
constexpr std::string_view kAlways = "- Always use at least one protocol block.";
constexpr std::string_view kNoAction = "- If no action needed, use [response_text].";
constexpr std::string_view kActionRule =
    "- For actions: emit only action block(s) for that turn and stop. Wait for [result] before replying.";
constexpr std::string_view kUiRule = "- For UI: emit [component] block(s) then [render_component].";
constexpr std::string_view kClose = "- Close every block. Never invent names or fields not listed.";
constexpr std::string_view kResponseEntry = "- [response_text] plain text [/response_text]";
constexpr std::string_view kValuesEntry = "- Values: string, number, boolean, null, [list of items], {object}";
constexpr std::string_view kBindingRule =
    "- For any @@symbol in the system prompt, resolve it from the latest [binding] block before using it.";
constexpr std::string_view kNoSymbolsRule =
    "- Never output @@symbols in tool, workflow, helper, custom, schema, or response fields; output "
    "the resolved value.";

TEST(EnginePromptProtocol, GoldenFixtures) {
  struct Case {
    std::string fixture;
    bool context_keys_used;
    std::string golden;
  };
  // agent_context.json runs both with and without context keys, so the binding lines are covered
  // against a golden file too.
  const Case cases[] = {
      {"agent_minimal.json", false, "agent_minimal.protocol.txt"},
      {"agent_context.json", false, "agent_context.protocol.txt"},
      {"agent_context.json", true, "agent_context.protocol_context_keys.txt"},
      {"agent_full.json", false, "agent_full.protocol.txt"},
  };
  for (const Case& c : cases) {
    const ir::AgentIR agent = agent_from(engine_data_file(c.fixture));
    // The comparison is exact against the file contents, so every line feed in a golden file
    // matters.
    EXPECT_EQ(protocol_instructions(agent, c.context_keys_used), engine_data_file(c.golden))
        << c.fixture << " with context keys " << c.context_keys_used;
  }
}

// The smallest agent: seven lines, or ten with the binding rules when the prompt used context.
TEST(EnginePromptProtocol, SmallestAgent) {
  const ir::AgentIR agent = agent_from(R"({"name": "a"})");
  // Without context keys there is no "Constraints:" heading at all, since no constraint applies.
  // With them, the heading and both binding lines are appended after the values entry.
  EXPECT_EQ(protocol_instructions(agent, false),
            lines({kOpening, kAlways, kNoAction, kClose, "Blocks:", kResponseEntry, kValuesEntry}));
  EXPECT_EQ(protocol_instructions(agent, true),
            lines({kOpening, kAlways, kNoAction, kClose, "Blocks:", kResponseEntry, kValuesEntry,
                   "Constraints:", kBindingRule, kNoSymbolsRule}));
}

// Whole texts of agents that declare one kind of item each.
TEST(EnginePromptProtocol, SingleKindAgents) {
  struct Case {
    std::string_view name;
    std::string_view agent;
    std::string expected;
  };
  // Each declared kind adds its block entry before kValuesEntry and its own section after it.
  // Helpers with no input are listed as taking "input: string". A plain object output becomes one
  // schema named Output. The one-action-type constraint appears only when two kinds of action are
  // declared, as in the tools-and-helpers case.
  const Case cases[] = {
      {"tools only: action rule, no one-action-type line",
       R"({"name": "a", "tools": [{"name": "ping", "params": {}, "returns": null}]})",
       lines({kOpening, kAlways, kNoAction, kActionRule, kClose, "Blocks:", kResponseEntry,
              "- [tool_call: name] key: value per line [/tool_call]", kValuesEntry, "Tools:", "- ping",
              "", "Constraints:", "- No response_text in the same response as action blocks.",
              "- Tool fields must match listed signatures."})},
      {"components only: UI rule, both component entries, one constraint",
       R"({"name": "a", "components": [{"name": "Card", "props": {"title": {"type": "string", "optional": false}}}]})",
       lines({kOpening, kAlways, kNoAction, kUiRule, kClose, "Blocks:", kResponseEntry,
              R"(- [component: name, c_id:"id"] key: value per line [/component])",
              R"(- [render_component] root: "c_id" [/render_component])", kValuesEntry, "Components:",
              "- Card(title: string)", "", "Component example:", R"([component: Card, c_id:"card_instance"])",
              R"(title: "value")", "[/component]", "[render_component]", R"(root: "<c_id>")",
              "[/render_component]", "", "Constraints:",
              "- Components require c_id. UI must end with [render_component]."})},
      {"custom intents only: no constraints, the text ends with the section's line feed",
       R"({"name": "a", "customIntents": [{"name": "note", "fields": {"text": {"type": "string", "optional": false}}}]})",
       lines({kOpening, kAlways, kNoAction, kClose, "Blocks:", kResponseEntry,
              "- [custom: name] key: value per line [/custom]", kValuesEntry, "Custom intents:",
              "- note(text: string)", ""})},
      {"schemas only",
       R"({"name": "a", "output": {"answer": {"type": "string", "optional": false}}})",
       lines({kOpening, kAlways, kNoAction, kClose, "Blocks:", kResponseEntry,
              "- [schema: name] key: value per line [/schema]", kValuesEntry,
              "Schemas (final structured output only):", "[schema: Output]", "- Output(answer: string)", "",
              "Constraints:", "- Schema output must match listed shape."})},
      {"tools and helpers: the one-action-type line first",
       R"({"name": "a", "tools": [{"name": "ping", "params": {}, "returns": null}], "helpers": [{"name": "h"}]})",
       lines({kOpening, kAlways, kNoAction, kActionRule, kClose, "Blocks:", kResponseEntry,
              "- [tool_call: name] key: value per line [/tool_call]",
              "- [helper_call: name] key: value per line [/helper]", kValuesEntry, "Tools:", "- ping", "",
              "Helpers:", "- h(input: string)", "", "Constraints:",
              "- One action type per response. No mixing tool_call, workflow_call, helper_call.",
              "- No response_text in the same response as action blocks.",
              "- Tool fields must match listed signatures.", "- Helper fields must match listed signatures."})},
  };
  for (const Case& c : cases) {
    // Context keys are off here, so no binding lines appear in any of these expected texts.
    EXPECT_EQ(protocol_instructions(agent_from(c.agent), false), c.expected) << c.name;
  }
}

// What is left out when a declaration is empty or of the wrong kind: the agent is then the
// smallest one.
TEST(EnginePromptProtocol, EmptyDeclarationsAddNothing) {
  const std::string smallest = protocol_instructions(agent_from(R"({"name": "a"})"), false);
  // Each of these gives exactly the smallest agent's text. That includes an empty output object,
  // output given as text, array or null, and empty lists or an empty type map.
  const std::string_view agents[] = {
      R"({"name": "a", "output": {}})",
      R"({"name": "a", "output": "Answer"})",
      R"({"name": "a", "output": [{"answer": "string"}]})",
      R"({"name": "a", "output": null})",
      R"({"name": "a", "customIntents": []})",
      R"({"name": "a", "tools": [], "workflows": [], "helpers": [], "components": [], "types": {}})",
  };
  for (std::string_view agent : agents) {
    EXPECT_EQ(protocol_instructions(agent_from(agent), false), smallest) << agent;
  }
}

TEST(EnginePromptProtocol, ConstraintLinesFollowWhatIsDeclared) {
  // Tools, workflows and helpers are declared together, so every action constraint applies at
  // once.
  const std::string all_actions = std::string(R"({"name": "a",)") +
                                  R"("tools": [{"name": "t", "params": {}, "returns": null}],)" +
                                  R"("workflows": [{"flowName": "w", "returns": null}],)" +
                                  R"("helpers": [{"name": "h"}]})";
  const std::string text = protocol_instructions(agent_from(all_actions), true);
  // The leading line feed makes the search match the heading only at the start of a line.
  const auto constraints = text.find("\nConstraints:\n");
  ASSERT_NE(constraints, std::string::npos);
  // The order is the mixing rule, the response_text rule, then tool, workflow and helper
  // signatures, with the two binding rules last because context keys are on.
  EXPECT_EQ(text.substr(constraints),
            "\n" + lines({"Constraints:",
                          "- One action type per response. No mixing tool_call, workflow_call, helper_call.",
                          "- No response_text in the same response as action blocks.",
                          "- Tool fields must match listed signatures.",
                          "- Workflow fields must match listed signatures.",
                          "- Helper fields must match listed signatures.", kBindingRule, kNoSymbolsRule}));
}

// Sections come in their fixed order whatever the order of the keys in the IR document.
TEST(EnginePromptProtocol, KeyOrderOfTheDocumentDoesNotMatter) {
  const ir::AgentIR forward = agent_from(R"({"name": "a",
    "tools": [{"name": "t", "params": {}, "returns": null}],
    "workflows": [{"flowName": "w", "returns": null}],
    "helpers": [{"name": "h"}],
    "components": [{"name": "K", "props": {}}],
    "customIntents": [{"name": "c", "fields": {}}],
    "output": {"x": {"type": "int", "optional": false}}})");
  // This holds the same declarations as forward, with the keys written in reverse.
  const ir::AgentIR reversed = agent_from(R"({
    "output": {"x": {"type": "int", "optional": false}},
    "customIntents": [{"name": "c", "fields": {}}],
    "components": [{"name": "K", "props": {}}],
    "helpers": [{"name": "h"}],
    "workflows": [{"flowName": "w", "returns": null}],
    "tools": [{"name": "t", "params": {}, "returns": null}],
    "name": "a"})");
  const std::string text = protocol_instructions(reversed, false);
  // Equal texts show that the sections come from the IR's fields rather than the document's key
  // order.
  EXPECT_EQ(text, protocol_instructions(forward, false));
  // The schemas heading is matched only up to "(final", which is enough to place it.
  const std::string_view headings[] = {"\nBlocks:\n",     "\nTools:\n",          "\nWorkflows:\n",
                                       "\nHelpers:\n",    "\nComponents:\n",     "\nCustom intents:\n",
                                       "\nSchemas (final", "\nConstraints:\n"};
  // Each heading must be found strictly after the previous one. The first, "Blocks:", sits after
  // the opening lines and so is already past position 0.
  std::size_t last = 0;
  for (std::string_view heading : headings) {
    const std::size_t at = text.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
}

}  // namespace
}  // namespace tolvane::engine
