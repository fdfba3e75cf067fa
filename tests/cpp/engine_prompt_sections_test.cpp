/*
 * Tests the pieces that protocol_instructions assembles: example blocks for actions, tools,
 * components and custom intents, and the workflows, helpers, custom intents and schemas sections.
 * An example is a JSON object read through field descriptors, and only fields that have a value
 * there produce a line. Sections start with a line feed and end with a blank line. Most calls pass
 * no type table, and types_of supplies one only where a typeRef must be resolved.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt/examples.h"
#include "engine/prompt/sections.h"
#include "engine_prompt_support.h"
#include "json/read.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;
using testing::lines;

// A parse failure is recorded against the test, and a default Json comes back so the case still
// runs and fails on its comparison.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// This gives a pointer to the agent's type table, or nullptr when it declares none, as the
// sections accept either.
const ir::TypeTable* types_of(const ir::AgentIR& agent) {
  return agent.types ? &*agent.types : nullptr;
}

TEST(EnginePromptExamples, ActionExampleBlocks) {
  // The second descriptor has path {"to", "zip"}, so its value is read from example["to"]["zip"]
  // and printed under the flat name to_zip.
  const std::vector<ir::FieldDescriptor> fields = {
      {"city", {"city"}, "string", std::nullopt, false},
      {"to_zip", {"to", "zip"}, "string", std::nullopt, true},
  };
  struct Case {
    std::string_view kind;
    std::string_view example;
    std::string expected;
  };
  // The closing tag follows the kind: tool_call, workflow_call and helper_call have their own, and
  // any other kind closes with [/block]. Lines follow descriptor order, keys without a descriptor
  // such as "extra" are dropped, and strings are quoted while numbers and null are bare.
  const Case cases[] = {
      {"tool_call", R"({"city": "Oslo", "to": {"zip": "0150"}, "extra": 1})",
       lines({"[tool_call: go]", R"(city: "Oslo")", R"(to_zip: "0150")", "[/tool_call]"})},
      {"workflow_call", R"({"to": {"zip": 150}})", lines({"[workflow_call: go]", "to_zip: 150", "[/workflow_call]"})},
      {"helper_call", R"({"city": null})", lines({"[helper_call: go]", "city: null", "[/helper]"})},
      {"other", R"({"city": "x"})", lines({"[other: go]", R"(city: "x")", "[/block]"})},
      // No value for any field, or no object at all: the opening and the closing line only.
      {"tool_call", R"({"town": "Oslo", "to": "0150"})", lines({"[tool_call: go]", "[/tool_call]"})},
      {"helper_call", R"("Oslo")", lines({"[helper_call: go]", "[/helper]"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(action_example_blocks(c.kind, "go", parse(c.example), fields), c.expected)
        << c.kind << " " << c.example;
  }
}

TEST(EnginePromptExamples, OnlyTheFirstThreeToolsWithExamplesAndTheirFirstExample) {
  // t1 has no examples and is skipped, t2 to t4 fill the three slots and t5 is left out. From t2
  // only "two" is used, not "later".
  const ir::AgentIR agent = agent_from(R"({"name": "a", "tools": [
      {"name": "t1", "params": {"q": {"type": "string", "optional": false}}, "returns": null},
      {"name": "t2", "params": {"q": {"type": "string", "optional": false}}, "returns": null, "examples": [{"q": "two"}, {"q": "later"}]},
      {"name": "t3", "params": {"q": {"type": "string", "optional": false}}, "returns": null, "examples": [{"q": "three"}]},
      {"name": "t4", "params": {"q": {"type": "string", "optional": false}}, "returns": null, "examples": [{"q": "four"}]},
      {"name": "t5", "params": {"q": {"type": "string", "optional": false}}, "returns": null, "examples": [{"q": "five"}]}]})");
  EXPECT_EQ(tool_example_blocks(agent.tools, nullptr),
            (std::vector<std::string>{lines({"[tool_call: t2]", R"(q: "two")", "[/tool_call]"}),
                                      lines({"[tool_call: t3]", R"(q: "three")", "[/tool_call]"}),
                                      lines({"[tool_call: t4]", R"(q: "four")", "[/tool_call]"})}));
}

TEST(EnginePromptExamples, ComponentExampleBlock) {
  struct Case {
    std::string_view name;
    std::string_view components;
    std::string expected;
  };
  // Only the first component gets an example. Its props in byte order give "rows" before "title",
  // and only that first prop is printed. The actions are also taken in byte order, "export" before
  // "sort", with the first target and its params sorted, each shown as "value". The c_id is the
  // lower-cased name plus "_instance".
  const Case cases[] = {
      {"first property in byte order only, first action and target",
       R"([{"name": "DataTable", "props": {"title": {"type": "string", "optional": false}, "rows": {"type": "string", "optional": false}},
           "action": {"sort": [{"name": "by"}], "export": [{"name": "csv", "params": {"sep": {"type": "string", "optional": false}, "head": {"type": "bool", "optional": true}}}, {"name": "pdf"}]}},
          {"name": "Other", "props": {}}])",
       lines({R"([component: DataTable, c_id:"datatable_instance"])", R"(rows: "value")",
              R"(action_export: csv(head: "value", sep: "value"))", "[/component]"})},
      {"target without params",
       R"([{"name": "Card", "props": {}, "action": {"open": [{"name": "details"}]}}])",
       lines({R"([component: Card, c_id:"card_instance"])", "action_open: details", "[/component]"})},
      {"target whose params declare no field",
       R"([{"name": "Card", "props": null, "action": {"open": [{"name": "details", "params": {}}]}}])",
       lines({R"([component: Card, c_id:"card_instance"])", "action_open: details()", "[/component]"})},
      {"first action has no target: no action line",
       R"([{"name": "Card", "props": {"a": "string"}, "action": {"a": [], "b": [{"name": "x"}]}}])",
       lines({R"([component: Card, c_id:"card_instance"])", R"(a: "value")", "[/component]"})},
      {"props not an object, empty action map",
       R"([{"name": "Card", "props": ["a"], "action": {}}])",
       lines({R"([component: Card, c_id:"card_instance"])", "[/component]"})},
      {"full Unicode lower-casing of the instance id",
       R"([{"name": "ÄrgerÖL", "props": {}}])",
       lines({R"([component: ÄrgerÖL, c_id:"ärgeröl_instance"])", "[/component]"})},
  };
  for (const Case& c : cases) {
    const ir::AgentIR agent =
        agent_from(std::string(R"({"name": "a", "components": )") + std::string(c.components) + "}");
    EXPECT_EQ(component_example_block(agent.components, nullptr), c.expected) << c.name;
  }
  // An empty component list gives no block at all rather than an empty text.
  EXPECT_EQ(component_example_block({}, nullptr), std::nullopt);
}

TEST(EnginePromptExamples, CustomIntentExample) {
  const Json fields = parse(R"({"rating": {"type": "int", "optional": false}, "note": {"type": "string", "optional": true}})");
  // The lines come in byte order of the field names, "note" before "rating", whatever the
  // declaration order. An example matching no field gives an empty text.
  EXPECT_EQ(custom_intent_example(parse(R"({"rating": 5, "note": "ok"})"), fields, nullptr),
            lines({R"(note: "ok")", "rating: 5"}));
  EXPECT_EQ(custom_intent_example(parse(R"({"stars": 5})"), fields, nullptr), "");
}

TEST(EnginePromptSections, WorkflowExampleComesFromTheFirstWorkflowWithExamples) {
  struct Case {
    std::string_view name;
    std::string_view workflows;
    std::string expected;
  };
  // The example comes from the first workflow that has examples, using its first example only. In
  // the second case w1's example is an empty object, yet it is still chosen and yields a block
  // with no field lines.
  const Case cases[] = {
      {"only the second has examples",
       R"([{"flowName": "w1", "returns": null, "description": "first"},
           {"flowName": "w2", "flowParams": {"id": {"type": "string", "optional": false}}, "returns": null, "examples": [{"id": "x"}, {"id": "y"}]}])",
       "\n" + lines({"Workflows:", "- w1 // first", "- w2(id: string)", "", "Workflow example:",
                     "[workflow_call: w2]", R"(id: "x")", "[/workflow_call]", ""})},
      {"both have examples",
       R"([{"flowName": "w1", "returns": null, "examples": [{}]},
           {"flowName": "w2", "returns": null, "examples": [{"id": "y"}]}])",
       "\n" + lines({"Workflows:", "- w1", "- w2", "", "Workflow example:", "[workflow_call: w1]",
                     "[/workflow_call]", ""})},
  };
  for (const Case& c : cases) {
    const ir::AgentIR agent =
        agent_from(std::string(R"({"name": "a", "workflows": )") + std::string(c.workflows) + "}");
    EXPECT_EQ(workflows_section(agent, nullptr), c.expected) << c.name;
  }
}

TEST(EnginePromptSections, Helpers) {
  // A missing or null input reads as "input: string", and a direct type keeps its description in a
  // comment. A typeRef expands to the named type's properties, and property fields are sorted with
  // optional ones marked "?". An input of another kind lists its own keys, minus "kind" and
  // "@examples". Empty fields drop the parentheses. One helper example is shown, from the first
  // helper with examples, and its unknown key "other" is dropped.
  const ir::AgentIR agent = agent_from(R"({"name": "a",
      "types": {"Ask": {"isOutput": false, "properties": {"q": {"type": "string", "optional": false}}}},
      "helpers": [
        {"name": "plain", "description": "Takes text.", "examples": [{"input": "hello", "other": 1}]},
        {"name": "nulled", "input": null},
        {"name": "direct", "input": {"kind": "direct", "type": "int", "description": "a count"}, "examples": [{"input": 2}]},
        {"name": "typed", "input": {"kind": "direct", "type": {"type": "typeRef", "name": "Ask"}}},
        {"name": "fields", "input": {"kind": "properties", "fields": {"b": {"type": "int", "optional": true}, "a": {"type": "string", "optional": false}}}},
        {"name": "own_keys", "input": {"kind": "other", "q": {"type": "string", "optional": false}, "@examples": []}},
        {"name": "none", "input": {"kind": "properties", "fields": {}}, "description": "No input."}]})");
  EXPECT_EQ(helpers_section(agent, types_of(agent)),
            "\n" + lines({"Helpers:", "- plain(input: string) // Takes text.", "- nulled(input: string)",
                          "- direct(input: number /* a count */)", "- typed(q: string)",
                          "- fields(a: string, b?: number)", "- own_keys(q: string)", "- none // No input.",
                          "", "Helper example:", "[helper_call: plain]", R"(input: "hello")", "[/helper]", ""}));
}

TEST(EnginePromptSections, CustomIntentsEachWithTheirOwnExample) {
  // Unlike workflows and helpers, each custom intent gets its own example right after its line,
  // using its first example. Null fields give a bare name. An example matching no field still
  // produces a block, with an empty line between the tags, unlike the action examples.
  const ir::AgentIR agent = agent_from(R"({"name": "a", "customIntents": [
      {"name": "rate", "description": "A rating.", "fields": {"stars": {"type": "int", "optional": false}}, "examples": [{"stars": 4}, {"stars": 1}]},
      {"name": "plain", "fields": null},
      {"name": "tag", "fields": {"label": {"type": "string", "optional": false}}, "examples": [{"other": "x"}]}]})");
  EXPECT_EQ(custom_intents_section(agent, nullptr),
            "\n" + lines({"Custom intents:", "- rate(stars: number) // A rating.", "", "Custom example:",
                          "[custom: rate]", "stars: 4", "[/custom]", "- plain", "- tag(label: string)", "",
                          "Custom example:", "[custom: tag]", "", "[/custom]", ""}));
}

TEST(EnginePromptSections, Schemas) {
  struct Case {
    std::string_view name;
    std::string_view output;
    std::string expected;
  };
  const std::string heading = "\nSchemas (final structured output only):\n";
  // Variants are sorted by name and joined with "|", and a variant with empty properties is left
  // out. A literal example value prints as its value. A named variant keeps only its own fields.
  // An unknown name keeps that name but uses Output's fields, and gives no example when there is
  // no Output. A non-text name reads as Output.
  const Case cases[] = {
      {"variants sorted by name",
       R"({"__variants": {"B": {"properties": {"x": "string"}}, "A": {"properties": {"y": "int"}}, "C": {"properties": {}}}})",
       heading + lines({"[schema: A|B]", "- A(y: number)", "- B(x: string)", ""})},
      {"one schema named Output, its example",
       R"({"answer": {"type": "string", "optional": false}, "n": {"type": "int", "optional": true},
           "@examples": [{"answer": "yes", "n": {"type": "literal", "value": 2}}, {"answer": "no"}]})",
       heading + lines({"[schema: Output]", "- Output(answer: string, n?: number)", "", "Schema example:",
                        "[schema: Output]", R"(answer: "yes")", "n: 2", "[/schema]", ""})},
      {"example names a variant",
       R"({"__variants": {"A": {"properties": {"y": "int"}}, "B": {"properties": {"x": "string"}}},
           "@examples": [{"__schema_name": "B", "x": "hi", "y": 1}]})",
       heading + lines({"[schema: A|B]", "- A(y: number)", "- B(x: string)", "", "Schema example:",
                        "[schema: B]", R"(x: "hi")", "[/schema]", ""})},
      {"example names a missing schema: its name with the Output fields",
       R"({"q": {"type": "string", "optional": false}, "@examples": [{"__schema_name": "Nope", "q": "x"}]})",
       heading + lines({"[schema: Output]", "- Output(q: string)", "", "Schema example:", "[schema: Nope]",
                        R"(q: "x")", "[/schema]", ""})},
      {"example names a missing schema and there is no Output: no example",
       R"({"__variants": {"A": {"properties": {"y": "int"}}}, "@examples": [{"__schema_name": "Nope", "y": 1}]})",
       heading + lines({"[schema: A]", "- A(y: number)", ""})},
      {"schema name that is no text reads Output",
       R"({"q": {"type": "string", "optional": false}, "@examples": [{"__schema_name": 3, "q": "x"}]})",
       heading + lines({"[schema: Output]", "- Output(q: string)", "", "Schema example:", "[schema: Output]",
                        R"(q: "x")", "[/schema]", ""})},
      {"example with no value for any field",
       R"({"q": {"type": "string", "optional": false}, "@examples": [{"other": 1}]})",
       heading + lines({"[schema: Output]", "- Output(q: string)", "", "Schema example:", "[schema: Output]", "",
                        "[/schema]", ""})},
      {"empty or non-array examples give no example",
       R"({"q": {"type": "string", "optional": false}, "@examples": {"q": "x"}})",
       heading + lines({"[schema: Output]", "- Output(q: string)", ""})},
      {"non-empty output without fields: empty name list and no items",
       R"({"@examples": [{"q": 1}]})", heading + lines({"[schema: ]", ""})},
  };
  // No type table is passed, so types appear exactly as written in the output declaration.
  for (const Case& c : cases) {
    EXPECT_EQ(schemas_section(parse(c.output), nullptr), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::engine
