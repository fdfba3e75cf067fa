/*
 * Checks ExpressionIR reading along three paths: from a parsed Json value, from a buffered cursor
 * that keeps repeated keys, and from a whole text document through read_document. On the document
 * path, errors gain a line and column. Tables pair each input with the node's diagnostic text or
 * the exact error text, so success and failure are checked by one comparison. Further tests pin
 * the tag and index tables, the depth at which reading stops, and that copying a node duplicates
 * its children.
 */
#include <gtest/gtest.h>

#include "ir/diagnostic.h"
#include "ir/expression.h"
#include "json/cursor.h"
#include "json/read.h"

namespace tolvane::ir {
namespace {

// A workflow-body-like list read from text: the text path of expression nodes.
struct Body {
  // The elements are read as expression nodes; from_text reports only their tags.
  std::vector<ExpressionIR> body;
};

}  // namespace

// The specialization sits in tolvane::ir outside the unnamed namespace, as an explicit
// specialization of RecordTraits must. It names the record for error texts and makes body a
// required key, which lets read_document<Body> read the test documents.
template <>
struct RecordTraits<Body> {
  static constexpr std::string_view expecting = "struct Body";
  static constexpr auto fields = std::tuple{required("body", &Body::body)};
};

namespace {

struct Case {
  std::string json;
  std::string expected;  // the node's diagnostic text, or the reading error's text
};

// A read node becomes its diagnostic text and a failure its error text.
std::string outcome(const Read<ExpressionIR>& read) {
  return read ? debug_text(*read) : read.error().to_string();
}

// On the text path only the tags of the read nodes are joined, each followed by a semicolon; a
// literal then a varRef gives "literal;varRef;". Errors keep their line and column.
std::string from_text(std::string_view text) {
  auto read = read_document<Body>(text);
  if (!read) return read.error().to_string();
  std::string tags;
  for (const ExpressionIR& e : read->body) tags += std::string(e.tag()) + ";";
  return tags;
}

// The outer mode: a raw IR field given to the reader.
std::string from_value(std::string_view text) {
  // A parse failure is prefixed so it matches no expected text.
  auto value = json::parse(text);
  if (!value) return "bad test json: " + value.error().to_string();
  return outcome(ExpressionIR::from_value(std::move(*value)));
}

// The nested mode, over a buffer that keeps repeated keys as the text wrote them.
std::string nested(std::string_view text) {
  // Unlike from_value, this mode builds no Json value and reads the node straight from the buffer
  // the cursor filled.
  json::Cursor cursor(text);
  auto buffered = cursor.read_buffered();
  if (!buffered) return "bad test json: " + buffered.error().to_string();
  return outcome(ExpressionIR::deserialize(std::move(*buffered)));
}

// The 25 tags in index order: literal is 0, varRef 1, if 13, return 14 and expression 24, the
// numbers that nested tags use.
const std::string kAllTags =
    "one of `literal`, `varRef`, `memberAccess`, `indexAccess`, `parts`, `template`, `object`, "
    "`array`, `inlinePrompt`, `promptRef`, `promptExamples`, `schemaDirective`, `inlineIf`, `if`, "
    "`return`, `variableDeclaration`, `assign`, `parallel`, `transfer`, `functionCall`, "
    "`helperCall`, `promptCall`, `contextRef`, `binaryOp`, `expression`";

// Both the object form and the positional array form are read, with fields in record order in the
// array. Unknown keys are skipped, and since matching is case-sensitive, Value and Else are
// ignored too. An absent else becomes an empty list in both forms. The condition of if and
// inlineIf and the parts of template and inlinePrompt are kept as raw JSON of any shape. A nested
// [24, [0, true]] wraps a literal in an expression node.
TEST(IrExpression, ReadsBothFormsIntoRecords) {
  const Case cases[] = {
      {R"({"type": "varRef", "value": "x"})", R"(VarRef { value: "x" })"},
      {R"(["varRef", "x"])", R"(VarRef { value: "x" })"},
      {R"({"note": [1, {"bad": true}], "value": "x", "type": "varRef", "Value": 3})",
       R"(VarRef { value: "x" })"},
      {R"({"type": "literal", "value": null})", "Literal { value: JsonValue(Null) }"},
      {R"(["literal", 5])", "Literal { value: JsonValue(Number(5)) }"},
      {R"({"type": "memberAccess", "object": ["varRef", "ctx"], "properties": ["a", ""]})",
       R"(MemberAccess { object: VarRef { value: "ctx" }, properties: ["a", ""] })"},
      {R"(["indexAccess", "xs", ["literal", 0]])",
       R"(IndexAccess { object: "xs", index: Literal { value: JsonValue(Number(0)) } })"},
      {R"({"type": "template", "value": ["hi", 3, null, {"x": 1}]})",
       R"(Template { value: [JsonValue(String("hi")), JsonValue(Number(3)), JsonValue(Null), )"
       R"(JsonValue(Object {"x": Number(1)})] })"},
      {R"({"type": "inlinePrompt", "parts": [null, 3, {"x": 1}], "note": 1})",
       R"(InlinePrompt { parts: [JsonValue(Null), JsonValue(Number(3)), JsonValue(Object {"x": Number(1)})] })"},
      {R"(["promptRef", "p", ["a"], [{"type": "varRef", "value": "x"}], []])",
       R"(PromptRef { name: "p", params: ["a"], args: [VarRef { value: "x" }], value: [] })"},
      {R"({"type": "promptExamples", "examples": [["u", "a"], {"assistant": "b", "user": "v"}]})",
       R"(PromptExamples { examples: [ExamplePairIR { user: "u", assistant: "a" }, )"
       R"(ExamplePairIR { user: "v", assistant: "b" }] })"},
      {R"({"type": "promptExamples", "examples": []})", "PromptExamples { examples: [] }"},
      {R"(["schemaDirective", "output"])", R"(SchemaDirective { path: "output" })"},
      {R"({"type": "schemaDirective", "path": "types"})", R"(SchemaDirective { path: "types" })"},
      {R"({"type": "if", "condition": null, "then": []})",
       "If { condition: JsonValue(Null), then: [], else_block: [] }"},
      {R"({"type": "if", "condition": 1, "then": [], "Else": 5})",
       "If { condition: JsonValue(Number(1)), then: [], else_block: [] }"},
      {R"(["if", null, []])", "If { condition: JsonValue(Null), then: [], else_block: [] }"},
      {R"(["inlineIf", {"any": "shape"}, [["literal", 1]], [["literal", 2]]])",
       R"(InlineIf { condition: JsonValue(Object {"any": String("shape")}), )"
       R"(then: [Literal { value: JsonValue(Number(1)) }], else_block: [Literal { value: JsonValue(Number(2)) }] })"},
      {R"(["parallel", [["varRef", "a"], ["varRef", "b"]]])",
       R"(Parallel { body: [VarRef { value: "a" }, VarRef { value: "b" }] })"},
      {R"({"type": "parallel", "body": []})", "Parallel { body: [] }"},
      {R"({"type": "assign", "variable": "x", "value": ["literal", 1]})",
       R"(Assign { variable: "x", value: Literal { value: JsonValue(Number(1)) } })"},
      {R"(["transfer", ["literal", "h"], "handoff"])",
       R"(Transfer { target: Literal { value: JsonValue(String("h")) }, mode: "handoff" })"},
      {R"({"type": "functionCall", "value": "f", "args": []})", R"(FunctionCall { value: "f", args: [] })"},
      {R"({"type": "promptCall", "value": "x", "args": []})", R"(PromptCall { value: "x", args: [] })"},
      {R"({"type": "binaryOp", "left": ["varRef", "a"], "op": "-", "right": ["contextRef", "p"]})",
       R"(BinaryOp { left: VarRef { value: "a" }, op: "-", right: ContextRef { property: "p" } })"},
      // Nested nodes may carry the kind's index as their tag.
      {R"({"type": "return", "value": {"type": 14, "value": {"type": 0, "value": 1}}})",
       "Return { value: Return { value: Literal { value: JsonValue(Number(1)) } } }"},
      {R"(["helperCall", "h", [[1, "x"], [24, [0, true]]]])",
       R"(HelperCall { value: "h", args: [VarRef { value: "x" }, Expression { value: Literal { value: JsonValue(Bool(true)) } }] })"},
      // The object node keeps its entries in document order.
      {R"({"type": "object", "value": {"b": ["literal", 1], "a": ["varRef", "v"]}})",
       R"(Object { value: {"b": Literal { value: JsonValue(Number(1)) }, "a": VarRef { value: "v" }} })"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.json), c.expected) << c.json;
}

// Each row fails; the first problem met is the one reported, with no position.
TEST(IrExpression, ReportsTheFirstProblem) {
  // Fields are checked as their keys appear and absent keys only after the whole object, so a
  // wrong-kind value wins over a missing key. A binaryOp with left 5 reports left's type, and with
  // op 1 first it reports op. In positional form a bad value is reported ahead of a wrong length,
  // as ["return", 5, 6] shows. The object of indexAccess is a plain string, not a node.
  const Case cases[] = {
      // The node itself.
      {"5", "invalid type: integer `5`, expected internally tagged enum ExpressionIR"},
      {"null", "invalid type: null, expected internally tagged enum ExpressionIR"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ExpressionIR"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ExpressionIR"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type": "VarRef", "value": "x"})", "unknown variant `VarRef`, expected " + kAllTags},
      {R"({"type": " literal", "value": 1})", "unknown variant ` literal`, expected " + kAllTags},
      // The tag is matched before any field is looked at.
      {R"({"value": null, "type": "nope"})", "unknown variant `nope`, expected " + kAllTags},
      // The outermost tag must be text; a nested one may be an index below 25.
      {R"({"type": 14, "value": ["literal", 1]})", "invalid type: integer `14`, expected variant identifier"},
      {R"([0, 1])", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type": "expression", "value": {"type": 25, "value": 1}})",
       "invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {R"({"type": "expression", "value": {"type": -1, "value": 1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type": "expression", "value": [1.5, 1]})",
       "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"type": "expression", "value": [null, 1]})", "invalid type: null, expected variant identifier"},
      {R"({"type": "expression", "value": [["literal"], 1]})",
       "invalid type: sequence, expected variant identifier"},
      // Required keys, in record order.
      {R"({"type": "literal"})", "missing field `value`"},
      {R"({"type": "return", "comment": 1})", "missing field `value`"},
      {R"({"type": "binaryOp", "op": "+"})", "missing field `left`"},
      {R"({"type": "binaryOp", "left": ["literal", 1]})", "missing field `op`"},
      {R"({"type": "binaryOp", "left": ["literal", 1], "op": "+"})", "missing field `right`"},
      {R"({"type": "memberAccess"})", "missing field `object`"},
      {R"({"type": "indexAccess", "index": ["literal", 0]})", "missing field `object`"},
      {R"({"type": "schemaDirective"})", "missing field `path`"},
      {R"({"type": "promptRef"})", "missing field `name`"},
      {R"({"type": "promptRef", "name": "p", "params": [], "args": []})", "missing field `value`"},
      {R"({"type": "inlinePrompt", "Parts": []})", "missing field `parts`"},
      {R"({"type": "if"})", "missing field `condition`"},
      {R"({"type": "if", "condition": null})", "missing field `then`"},
      {R"({"type": "transfer"})", "missing field `target`"},
      {R"({"type": "transfer", "target": ["literal", "h"]})", "missing field `mode`"},
      {R"({"type": "functionCall", "value": "f"})", "missing field `args`"},
      {R"({"type": "variableDeclaration", "value": ["literal", 1]})", "missing field `name`"},
      {R"({"type": "assign"})", "missing field `variable`"},
      {R"({"type": "promptExamples", "examples": [{"user": "hi"}]})", "missing field `assistant`"},
      {R"({"type": "promptExamples", "examples": [{}]})", "missing field `user`"},
      // Values of the wrong kind, reported before any absent key.
      {R"({"type": "varRef", "value": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"type": "binaryOp", "left": 5})", "invalid type: integer `5`, expected internally tagged enum ExpressionIR"},
      {R"({"type": "binaryOp", "op": 1, "left": 5})", "invalid type: integer `1`, expected a string"},
      {R"({"type": "if", "condition": 1, "then": [], "else": null})", "invalid type: null, expected a sequence"},
      {R"({"type": "array", "value": {}})", "invalid type: map, expected a sequence"},
      {R"({"type": "object", "value": []})", "invalid type: sequence, expected a map"},
      {R"({"type": "object", "value": {"a": "x"}})",
       "invalid type: string \"x\", expected internally tagged enum ExpressionIR"},
      {R"({"type": "functionCall", "value": "f", "args": {}})", "invalid type: map, expected a sequence"},
      {R"({"type": "memberAccess", "object": ["varRef", "x"], "properties": null})",
       "invalid type: null, expected a sequence"},
      {R"({"type": "memberAccess", "object": ["varRef", "x"], "properties": ["a", 2]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"type": "indexAccess", "object": ["varRef", "x"], "index": ["literal", 0]})",
       "invalid type: sequence, expected a string"},
      {R"(["indexAccess", ["literal", 0], "xs"])", "invalid type: sequence, expected a string"},
      {R"({"type": "parts", "value": ["x"]})", "invalid type: string \"x\", expected internally tagged enum ExpressionIR"},
      {R"({"type": "promptRef", "name": "p", "params": null, "args": [], "value": []})",
       "invalid type: null, expected a sequence"},
      {R"({"type": "promptRef", "name": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"type": "variableDeclaration", "name": null})", "invalid type: null, expected a string"},
      {R"({"type": "promptExamples", "examples": [7]})", "invalid type: integer `7`, expected struct ExamplePairIR"},
      {R"({"type": "promptExamples", "examples": [{"user": "u", "assistant": ["a"]}]})",
       "invalid type: sequence, expected a string"},
      // Positional forms too short or too long; a bad field value comes first.
      {R"(["literal"])", "invalid length 0, expected struct variant ExpressionIR::Literal with 1 element"},
      {R"(["literal", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["return"])", "invalid length 0, expected struct variant ExpressionIR::Return with 1 element"},
      {R"(["return", ["literal", 1], ["literal", 2]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["return", 5, 6])", "invalid type: integer `5`, expected internally tagged enum ExpressionIR"},
      {R"(["memberAccess"])", "invalid length 0, expected struct variant ExpressionIR::MemberAccess with 2 elements"},
      {R"(["memberAccess", ["varRef", "x"], [], 0])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["parts"])", "invalid length 0, expected struct variant ExpressionIR::Parts with 1 element"},
      {R"(["parts", [], {"anything": 1}])", "invalid length 2, expected 1 element in sequence"},
      {R"(["inlineIf"])", "invalid length 0, expected struct variant ExpressionIR::InlineIf with 3 elements"},
      {R"(["if", null])", "invalid length 1, expected struct variant ExpressionIR::If with 3 elements"},
      {R"(["if", null, [], [], []])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["variableDeclaration", "x"])",
       "invalid length 1, expected struct variant ExpressionIR::VariableDeclaration with 2 elements"},
      {R"(["schemaDirective"])", "invalid length 0, expected struct variant ExpressionIR::SchemaDirective with 1 element"},
      {R"(["schemaDirective", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["promptRef", "p", ["a"]])", "invalid length 2, expected struct variant ExpressionIR::PromptRef with 4 elements"},
      {R"(["promptCall", "x"])", "invalid length 1, expected struct variant ExpressionIR::PromptCall with 2 elements"},
      {R"(["binaryOp", ["literal", 1], "+", ["literal", 2], 0])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type": "promptExamples", "examples": [["u"]]})",
       "invalid length 1, expected struct ExamplePairIR with 2 elements"},
      {R"({"type": "promptExamples", "examples": [["u", "a", "x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      // A failure deep inside has the same text as at the top.
      {R"(["expression", ["expression", ["parts", [["array", [["varRef", 3]]]]]]])",
       "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.json), c.expected) << c.json;
}

// Keys repeated in one object can only come from a buffer of IR text; the later key is refused
// before its value is looked at, except in the map of an object node.
TEST(IrExpression, RepeatedKeys) {
  // A repeated key is refused by name as soon as it is read, even when its value is valid or
  // identical; a repeated unknown key such as note passes. In an object node's map, the later
  // entry replaces the value but keeps the first key's place, a before b. Every value is still
  // read, so a bad repeat fails as a node.
  const Case cases[] = {
      {R"({"type": "literal", "type": "literal", "value": 1})", "duplicate field `type`"},
      {R"({"type": "nope", "type": "literal"})", "unknown variant `nope`, expected " + kAllTags},
      {R"({"type": "literal", "value": 1, "value": 2})", "duplicate field `value`"},
      {R"({"type": "schemaDirective", "path": "input", "path": 5})", "duplicate field `path`"},
      {R"({"type": "if", "condition": 1, "then": [], "then": []})", "duplicate field `then`"},
      {R"({"type": "if", "condition": 1, "then": [], "else": [], "else": []})", "duplicate field `else`"},
      {R"({"type": "memberAccess", "object": [0, 1], "properties": [], "properties": []})",
       "duplicate field `properties`"},
      {R"({"type": "promptExamples", "examples": [{"user": "a", "user": "b", "assistant": "c"}]})",
       "duplicate field `user`"},
      {R"({"note": 1, "type": "varRef", "note": 2, "value": "x"})", R"(VarRef { value: "x" })"},
      {R"({"type": "object", "value": {"a": [0, 1], "b": [0, 2], "a": [0, 3]}})",
       R"(Object { value: {"a": Literal { value: JsonValue(Number(3)) }, "b": Literal { value: JsonValue(Number(2)) }} })"},
      {R"({"type": "object", "value": {"a": [0, 1], "a": "x"}})",
       "invalid type: string \"x\", expected internally tagged enum ExpressionIR"},
  };
  for (const Case& c : cases) EXPECT_EQ(nested(c.json), c.expected) << c.json;
}

// match_tag maps a text tag to its index, and tag_from_index checks an index against the 25 kinds.
// Both fail with the same texts that reading gives. The largest std::uint64_t value is refused
// with its full digits, just like 25.
TEST(IrExpression, MatchesTagsAndIndexes) {
  struct TagCase {
    std::string tag;
    std::string expected;
  };
  const TagCase tags[] = {
      {"literal", "0"}, {"if", "13"}, {"expression", "24"},
      {"If", "unknown variant `If`, expected " + kAllTags},
  };
  for (const TagCase& c : tags) {
    auto index = ExpressionIR::match_tag(c.tag);
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message, c.expected) << c.tag;
  }
  struct IndexCase {
    std::uint64_t index;
    std::string expected;
  };
  const IndexCase indexes[] = {
      {0, "0"}, {24, "24"},
      {25, "invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {18446744073709551615ull,
       "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 25"},
  };
  for (const IndexCase& c : indexes) {
    auto index = ExpressionIR::tag_from_index(c.index);
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message, c.expected) << c.index;
  }
}

// Errors from read_document carry a line and column. A body element is an outermost node, so its
// integer tag is refused at column 20, where the 0 stands.
TEST(IrExpression, ReadsFromTextWithPositions) {
  // The duplicate type is caught at column 36, the end of the second key, and nope at column 25,
  // the end of its value, before the later key is read. The missing-value rows report columns 63
  // and 62, both past the element's closing brace at column 61.
  const Case cases[] = {
      {R"({"body": [{"type": "literal", "value": 1}, ["varRef", "x"]]})", "literal;varRef;"},
      {R"({"body": [{"type": 0, "value": 1}]})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 20"},
      {R"({"body": [{"type": "literal", "type": "literal"}]})",
       "duplicate field `type` at line 1 column 36"},
      {R"({"body": [{"type": "nope", "type": "literal"}]})",
       "unknown variant `nope`, expected " + kAllTags + " at line 1 column 25"},
      // An error found in the buffer is placed behind the body element.
      {R"({"body": [{"type": "expression", "value": {"type": "varRef"}}, ["literal", 1]]})",
       "missing field `value` at line 1 column 63"},
      {R"({"body": [{"type": "expression", "value": {"type": "varRef"}}]})",
       "missing field `value` at line 1 column 62"},
      {R"({"body": [{"type": "literal", "value": [1, }]})", "expected value at line 1 column 44"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text(c.json), c.expected) << c.json;
}

// Nesting as deep as a JSON text may go reads; a parsed value built deeper than that is refused
// with an error instead of exhausting the stack.
TEST(IrExpression, DeepNestingIsBounded) {
  struct DepthCase {
    int levels;  // "expression" nodes around a literal, each one more array
    std::string expected;
  };
  // The 100000-level value exists only in memory, far deeper than any text these tests read; the
  // reader still refuses it with a plain error.
  const DepthCase cases[] = {
      {126, "expression"},
      {100000, "recursion limit exceeded"},
  };
  for (const DepthCase& c : cases) {
    Json value = Json::array({"literal", 1});
    // Each pass makes the previous value the sole field of a new expression node, one array
    // deeper.
    for (int i = 0; i < c.levels; ++i) value = Json::array({"expression", std::move(value)});
    auto read = ExpressionIR::from_value(std::move(value));
    EXPECT_EQ(read ? std::string(read->tag()) : read.error().to_string(), c.expected) << c.levels;
  }
  // The same 127 levels as IR text.
  std::string text;
  // Built as text, the same nesting goes through json::parse in the from_value helper before it
  // reaches the reader.
  for (int i = 0; i < 126; ++i) text += R"(["expression", )";
  text += R"(["literal", 1])";
  text += std::string(126, ']');
  // Only the first 25 characters are compared; two Expression openings are enough to show the read
  // succeeded without writing out all 127 levels.
  EXPECT_EQ(from_value(text).substr(0, 25), "Expression { value: Expre");
}

// Copying a node must duplicate its boxed children. Changing the copy's left operand to 7 must
// leave the original's left at 1, which would not hold if the children were shared.
TEST(IrExpression, CopiesAreDeep) {
  auto read = ExpressionIR::from_value(*json::parse(R"(["binaryOp", ["literal", 1], "+", ["literal", 2]])"));
  ASSERT_TRUE(read);
  ExpressionIR copy = *read;
  // std::get would throw if the node were not a BinaryOp; the successful read above makes it one.
  auto& op = std::get<expr::BinaryOp>(copy.node);
  std::get<expr::Literal>(op.left->node).value = 7;
  EXPECT_EQ(std::get<expr::Literal>(std::get<expr::BinaryOp>(read->node).left->node).value, 1);
}

}  // namespace
}  // namespace tolvane::ir
