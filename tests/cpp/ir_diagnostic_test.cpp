/*
 * Checks the diagnostic text that debug_fmt and debug_text give for expression nodes. This covers
 * each kind with its field names, raw JSON values tagged by their type, texts quoted and escaped
 * onto one line, and deep trees cut at a fixed depth. Inputs are read with
 * ExpressionIR::from_value from parsed JSON before rendering. The deep-tree test builds its trees
 * in memory and takes them apart by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ir/diagnostic.h"
#include "ir/expression.h"
#include "json/read.h"

namespace tolvane::ir {
namespace {

struct Case {
  std::string json;      // an expression node
  std::string expected;  // its diagnostic text
};

// The text as the evaluator's message takes it: appended to what the sink holds.
std::string rendered(std::string_view text) {
  // Each of the two steps gives a bad test input its own prefix, so it can never match an expected
  // text, all of which start with "node: ".
  auto value = json::parse(text);
  if (!value) return "bad test json: " + value.error().to_string();
  auto node = ExpressionIR::from_value(std::move(*value));
  if (!node) return "bad test node: " + node.error().to_string();
  // The sink already holds text, so the check also shows that debug_fmt appends after it rather
  // than replacing it.
  std::string sink = "node: ";
  debug_fmt(*node, sink);
  return sink;
}

// Adds the same "node: " prefix to the expected text and streams the input when they differ.
void expect_rendered(const Case& c) { EXPECT_EQ(rendered(c.json), "node: " + c.expected) << c.json; }

// Fields are rendered in record order with their names, so else_block appears as an empty list
// even when the input had no else. The condition of if and inlineIf, and the parts of template and
// inlinePrompt, stay raw JSON values rather than nodes.
TEST(IrDiagnostic, RendersNodesWithTheirFields) {
  const Case cases[] = {
      {R"({"type": "assign", "variable": "x", "value": {"type": "literal", "value": 1}})",
       R"(Assign { variable: "x", value: Literal { value: JsonValue(Number(1)) } })"},
      {R"({"type": "promptCall", "value": "p", "args": [{"type": "varRef", "value": "y"}]})",
       R"(PromptCall { value: "p", args: [VarRef { value: "y" }] })"},
      {R"(["promptCall", "p", []])", R"(PromptCall { value: "p", args: [] })"},
      // Nested nodes are rendered in full.
      {R"(["expression", ["return", ["binaryOp", ["varRef", "a"], "+", ["parts", [["contextRef", "c"]]]]]])",
       R"(Expression { value: Return { value: BinaryOp { left: VarRef { value: "a" }, op: "+", )"
       R"(right: Parts { value: [ContextRef { property: "c" }] } } } })"},
      {R"(["if", true, [["variableDeclaration", "v", ["array", [["literal", 1], ["varRef", "w"]]]]]])",
       R"(If { condition: JsonValue(Bool(true)), then: [VariableDeclaration { name: "v", value: Array { )"
       R"(value: [Literal { value: JsonValue(Number(1)) }, VarRef { value: "w" }] } }], else_block: [] })"},
      // The raw condition is rendered as JSON, never read as a condition.
      {R"({"type": "inlineIf", "condition": {"type": "boolean", "value": ["varRef", "x"]}, "then": [], "else": [["literal", "n"]]})",
       R"(InlineIf { condition: JsonValue(Object {"type": String("boolean"), "value": Array [String("varRef"), )"
       R"(String("x")]}), then: [], else_block: [Literal { value: JsonValue(String("n")) }] })"},
      {R"(["object", {"b": ["literal", 1], "a": ["object", {}]}])",
       R"(Object { value: {"b": Literal { value: JsonValue(Number(1)) }, "a": Object { value: {} }} })"},
      {R"(["memberAccess", ["varRef", "ctx"], ["user", "name"]])",
       R"(MemberAccess { object: VarRef { value: "ctx" }, properties: ["user", "name"] })"},
      {R"(["indexAccess", "xs", ["literal", 0]])",
       R"(IndexAccess { object: "xs", index: Literal { value: JsonValue(Number(0)) } })"},
      {R"(["template", ["hi", ["varRef", "x"]]])",
       R"(Template { value: [JsonValue(String("hi")), JsonValue(Array [String("varRef"), String("x")])] })"},
      {R"(["inlinePrompt", [null]])", "InlinePrompt { parts: [JsonValue(Null)] }"},
      {R"(["promptRef", "p", ["a", "b"], [["varRef", "x"]], [["literal", "t"]]])",
       R"(PromptRef { name: "p", params: ["a", "b"], args: [VarRef { value: "x" }], )"
       R"(value: [JsonValue(Array [String("literal"), String("t")])] })"},
      {R"(["promptExamples", [["hi", "hello"], {"user": "u", "assistant": "a"}]])",
       R"(PromptExamples { examples: [ExamplePairIR { user: "hi", assistant: "hello" }, )"
       R"(ExamplePairIR { user: "u", assistant: "a" }] })"},
      {R"(["schemaDirective", "input"])", R"(SchemaDirective { path: "input" })"},
      {R"(["parallel", [["functionCall", "f", [["literal", 1]]], ["helperCall", "h", []]]])",
       R"(Parallel { body: [FunctionCall { value: "f", args: [Literal { value: JsonValue(Number(1)) }] }, )"
       R"(HelperCall { value: "h", args: [] }] })"},
      {R"(["transfer", ["literal", "agent"], "handoff"])",
       R"(Transfer { target: Literal { value: JsonValue(String("agent")) }, mode: "handoff" })"},
  };
  for (const Case& c : cases) expect_rendered(c);
}

// Numbers keep their written form: 2.0 stays 2.0, 1e20 stays 1e20 and 18446744073709551615 stays
// whole. Object keys keep document order, z before a.
TEST(IrDiagnostic, RendersRawJsonValues) {
  const Case cases[] = {
      {R"(["literal", null])", "Literal { value: JsonValue(Null) }"},
      {R"(["literal", false])", "Literal { value: JsonValue(Bool(false)) }"},
      {R"(["literal", 10])", "Literal { value: JsonValue(Number(10)) }"},
      {R"(["literal", -3])", "Literal { value: JsonValue(Number(-3)) }"},
      {R"(["literal", 18446744073709551615])", "Literal { value: JsonValue(Number(18446744073709551615)) }"},
      {R"(["literal", 1.5])", "Literal { value: JsonValue(Number(1.5)) }"},
      {R"(["literal", 2.0])", "Literal { value: JsonValue(Number(2.0)) }"},
      {R"(["literal", 1e20])", "Literal { value: JsonValue(Number(1e20)) }"},
      {R"(["literal", {}])", "Literal { value: JsonValue(Object {}) }"},
      {R"(["literal", []])", "Literal { value: JsonValue(Array []) }"},
      {R"(["literal", {"z": [1, {"y": null}], "a": "s"}])",
       R"(Literal { value: JsonValue(Object {"z": Array [Number(1), Object {"y": Null}], "a": String("s")}) })"},
  };
  for (const Case& c : cases) expect_rendered(c);
}

// Texts are quoted and escaped so that the diagnostic stays on one line and shows what is there.
TEST(IrDiagnostic, EscapesTexts) {
  const Case cases[] = {
      {R"(["literal", "line\nbreak \"quoted\""])", R"(Literal { value: JsonValue(String("line\nbreak \"quoted\"")) })"},
      {R"(["varRef", "tab\there\r\u0000 back\\slash 'single'"])",
       R"(VarRef { value: "tab\there\r\0 back\\slash 'single'" })"},
      // Controls, format characters, separators other than the space, combining marks.
      {R"(["varRef", "\u0007\u007f\u200b\u2028\u00a0e\u0301"])",
       R"(VarRef { value: "\u{7}\u{7f}\u{200b}\u{2028}\u{a0}e\u{301}" })"},
      {R"(["varRef", "caf\u00e9 \u65e5\u672c \ud83d\ude00"])", "VarRef { value: \"caf\u00e9 \u65e5\u672c \U0001F600\" }"},
      // Keys are texts too, in maps of nodes and in raw objects.
      {R"(["object", {"a\"b": ["literal", {"k\n": 1}]}])",
       R"(Object { value: {"a\"b": Literal { value: JsonValue(Object {"k\n": Number(1)}) }} })"},
      {R"(["promptExamples", [["\"u\"", "a\tb"]]])",
       R"(PromptExamples { examples: [ExamplePairIR { user: "\"u\"", assistant: "a\tb" }] })"},
  };
  for (const Case& c : cases) expect_rendered(c);
}

// A tree as deep as a JSON text may go is rendered whole.
TEST(IrDiagnostic, RendersTheDeepestReadableTree) {
  // 126 expression wrappers around the literal make 127 nested arrays; the expected text gets one
  // " }" per wrapper to close them.
  std::string text;
  std::string expected;
  for (int i = 0; i < 126; ++i) {
    text += R"(["expression", )";
    expected += "Expression { value: ";
  }
  text += R"(["literal", 1])" + std::string(126, ']');
  expected += "Literal { value: JsonValue(Number(1)) }";
  for (int i = 0; i < 126; ++i) expected += " }";
  expect_rendered({text, expected});
}

// Counts occurrences of part, overlapping ones included, since the search resumes one past each
// match; "aaa" holds "aa" twice.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Trees and values built in memory can be far deeper than any IR text: the text follows them as
// deep as the evaluator would (256 levels) and writes the rest as the evaluator's message.
TEST(IrDiagnostic, DeepTreesBuiltInMemoryAreCutAtTheEvaluatorsLimit) {
  const std::string cut = "<Expression nesting is deeper than 256 levels>";
  ExpressionIR tree{expr::Literal{Json(1)}};
  for (int i = 0; i < 100000; ++i) tree = ExpressionIR{expr::Expression{std::move(tree)}};
  const std::string text = debug_text(tree);
  // The shallow case shows that 255 wrappers plus the Literal render fully. So at 100001 levels
  // the text stops after 256 wrappers, and one marker stands for the 99745 levels left.
  EXPECT_EQ(count_of(text, "Expression { value: "), 256u);
  EXPECT_EQ(count_of(text, cut), 1u);
  EXPECT_EQ(text.find("Literal"), std::string::npos);
  // Taken apart one level at a time, so that the test's own teardown does not recurse.
  while (auto* outer = std::get_if<expr::Expression>(&tree.node)) {
    // The inner node is moved into a local first because it lives inside tree. Assigning straight
    // from *outer->value would destroy the node that owns the source while it is being moved from.
    ExpressionIR inner = std::move(*outer->value);
    tree = std::move(inner);
  }

  // 100000 nested arrays inside a Literal. The Literal counts as one level, so 255 "Array [" open
  // before the marker, then 255 "]" close them, followed by the Literal's ") }".
  Json deep = Json::array();
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  const std::string value_text = debug_text(ExpressionIR{expr::Literal{std::move(deep)}});
  EXPECT_EQ(count_of(value_text, "Array ["), 255u);
  EXPECT_TRUE(value_text.ends_with(cut + std::string(255, ']') + ") }")) << value_text.substr(0, 80);

  // At the limit nothing is cut.
  ExpressionIR shallow{expr::Literal{Json(1)}};
  // 255 wrappers plus the Literal make 256 levels, exactly the limit, so the text carries no
  // marker.
  for (int i = 0; i < 255; ++i) shallow = ExpressionIR{expr::Expression{std::move(shallow)}};
  EXPECT_EQ(debug_text(shallow).find(cut), std::string::npos);
}

}  // namespace
}  // namespace tolvane::ir
