/*
 * Checks how ConditionIR reads its four kinds from a parsed Json value and from a buffered cursor.
 * It also pins the exact error text for each bad input, the tag-to-index table, and the depth at
 * which reading stops. Each table row pairs an input with either a compact shape of the result or
 * the error's text, so a single string comparison checks success and failure alike. shape and
 * outcome turn a read into that string, and from_value and nested choose the reading path. The
 * nesting test builds its input in memory instead of from text.
 */
#include <gtest/gtest.h>

#include "ir/condition.h"
#include "ir/diagnostic.h"
#include "json/cursor.h"
#include "json/read.h"

namespace tolvane::ir {
namespace {

// One table row; in MatchesTags the json member holds a bare tag rather than JSON text.
struct Case {
  std::string json;
  std::string expected;  // the condition's shape, or the reading error's text
};

// A compact picture of a read condition, its expressions in their diagnostic text.
std::string shape(const ConditionIR& condition) {
  // Each operator() handles one alternative of the node variant, and Logical recurses through
  // shape on both sides. If a new kind had no overload here, std::visit would not compile.
  struct Visitor {
    std::string operator()(const ComparisonIR& c) const {
      return "comparison(" + debug_text(c.left) + " " + c.op + " " + debug_text(c.right) + ")";
    }
    std::string operator()(const cond::Boolean& b) const { return "boolean(" + debug_text(b.value) + ")"; }
    std::string operator()(const cond::ContextRef& c) const { return "contextRef(" + c.property + ")"; }
    std::string operator()(const cond::Logical& l) const {
      return "logical(" + l.op + ", " + shape(*l.left) + ", " + shape(*l.right) + ")";
    }
  };
  return std::visit(Visitor{}, condition.node);
}

// A successful read becomes its shape and a failed one its error text, so both land in the same
// expected column.
std::string outcome(const Read<ConditionIR>& read) {
  return read ? shape(*read) : read.error().to_string();
}

// The outer path parses the text to a Json value first. A parse failure gets a prefix that no
// expected string in these tables starts with, so a broken test input cannot pass by accident.
std::string from_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "bad test json: " + value.error().to_string();
  return outcome(ConditionIR::from_value(std::move(*value)));
}

// The nested mode, over a buffer that keeps repeated keys as the text wrote them.
std::string nested(std::string_view text) {
  json::Cursor cursor(text);
  auto buffered = cursor.read_buffered();
  if (!buffered) return "bad test json: " + buffered.error().to_string();
  return outcome(ConditionIR::deserialize(std::move(*buffered)));
}

// The condition tags in index order, as the unknown-variant error lists them; MatchesTags checks
// comparison at 0 through logical at 3.
const std::string kTags = "one of `comparison`, `boolean`, `contextRef`, `logical`";
// The 25 expression tags in index order, from literal at 0 to expression at 24, used where an
// operand fails as an expression node.
const std::string kExpressionTags =
    "one of `literal`, `varRef`, `memberAccess`, `indexAccess`, `parts`, `template`, `object`, "
    "`array`, `inlinePrompt`, `promptRef`, `promptExamples`, `schemaDirective`, `inlineIf`, `if`, "
    "`return`, `variableDeclaration`, `assign`, `parallel`, `transfer`, `functionCall`, "
    "`helperCall`, `promptCall`, `contextRef`, `binaryOp`, `expression`";

// Every kind is read in both forms: an object with a type key and named fields, and an array with
// the tag first and the fields after it in declaration order. Keys may come in any order. An
// unknown key such as extra is skipped without its value being read as a condition. The comparison
// operator and an empty property are kept exactly as given, with no check.
TEST(IrCondition, ReadsEachKindInBothForms) {
  const Case cases[] = {
      {R"({"type": "comparison", "left": ["varRef", "a"], "operator": "==", "right": ["literal", 1]})",
       R"(comparison(VarRef { value: "a" } == Literal { value: JsonValue(Number(1)) }))"},
      {R"(["comparison", ["varRef", "a"], "nonsense op", ["literal", 1]])",
       R"(comparison(VarRef { value: "a" } nonsense op Literal { value: JsonValue(Number(1)) }))"},
      {R"({"right": [0, 2], "operator": "<", "type": "comparison", "left": [1, "x"]})",
       R"(comparison(VarRef { value: "x" } < Literal { value: JsonValue(Number(2)) }))"},
      {R"({"type": "boolean", "value": ["varRef", "flag"]})", R"(boolean(VarRef { value: "flag" }))"},
      {R"({"type": "boolean", "value": {"type": 1, "value": "flag"}})", R"(boolean(VarRef { value: "flag" }))"},
      {R"({"type": "boolean", "value": ["contextRef", "on"], "extra": {"type": "broken"}})",
       R"(boolean(ContextRef { property: "on" }))"},
      {R"(["contextRef", "loggedIn"])", "contextRef(loggedIn)"},
      {R"({"type": "contextRef", "property": ""})", "contextRef()"},
      {R"({"type": "logical", "op": "or", "left": ["contextRef", "a"], "right": ["contextRef", "b"]})",
       "logical(or, contextRef(a), contextRef(b))"},
      {R"(["logical", "and", ["contextRef", "a"], ["boolean", ["literal", true]]])",
       "logical(and, contextRef(a), boolean(Literal { value: JsonValue(Bool(true)) }))"},
      // Nested conditions may carry the kind's index as their tag.
      {R"(["logical", "and", {"type": 0, "left": [0, 1], "operator": "!=", "right": [0, 2]}, [2, "b"]])",
       "logical(and, comparison(Literal { value: JsonValue(Number(1)) } != Literal { value: "
       "JsonValue(Number(2)) }), contextRef(b))"},
      {R"(["logical", "xor", [3, "and", [2, "a"], [2, "b"]], [1, [1, "c"]]])",
       R"(logical(xor, logical(and, contextRef(a), contextRef(b)), boolean(VarRef { value: "c" })))"},
  };
  // The input is streamed into the failure message so the failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(from_value(c.json), c.expected) << c.json;
}

// None of these messages carries a line or column. An outermost tag must be text, so type 0 and
// [1.5, "x"] fail as variant identifiers. In positional logical the fields run op, left, right, so
// a sequence in the op slot is refused as not a string. A value of the wrong kind is reported
// before any absent key, because fields are checked as they appear.
TEST(IrCondition, ReportsTheFirstProblem) {
  const Case cases[] = {
      // The condition itself.
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ConditionIR"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ConditionIR"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ConditionIR"},
      {"null", "invalid type: null, expected internally tagged enum ConditionIR"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"property": "a"})", "missing field `type`"},
      {R"({"type": "Comparison", "left": [0, 1]})", "unknown variant `Comparison`, expected " + kTags},
      // The tag is matched before any field is read.
      {R"({"left": 5, "type": "nope"})", "unknown variant `nope`, expected " + kTags},
      {R"({"type": 0, "left": [0, 1], "operator": "==", "right": [0, 1]})",
       "invalid type: integer `0`, expected variant identifier"},
      {R"([1.5, "x"])", "invalid type: floating point `1.5`, expected variant identifier"},
      // Nested tags: an index below 4, else the kind errors.
      {R"(["logical", "and", {"type": 4}, ["contextRef", "b"]])",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"(["logical", "and", [-1, "a"], ["contextRef", "b"]])", "invalid type: integer `-1`, expected variant identifier"},
      {R"(["logical", "and", [true, "a"], ["contextRef", "b"]])", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["logical", "and", [{}, "a"], ["contextRef", "b"]])", "invalid type: map, expected variant identifier"},
      {R"(["logical", "and", "a", ["contextRef", "b"]])",
       "invalid type: string \"a\", expected internally tagged enum ConditionIR"},
      {R"(["logical", "and", ["Boolean", [0, 1]], ["contextRef", "b"]])",
       "unknown variant `Boolean`, expected " + kTags},
      // Required keys, first absent in declaration order.
      {R"({"type": "comparison", "left": [0, 1], "op": "==", "right": [0, 2]})", "missing field `operator`"},
      {R"({"type": "comparison"})", "missing field `left`"},
      {R"({"type": "comparison", "left": [0, 1], "operator": "=="})", "missing field `right`"},
      {R"({"type": "logical", "operator": "and", "left": [2, "a"], "right": [2, "b"]})", "missing field `op`"},
      {R"({"type": "logical"})", "missing field `op`"},
      {R"({"type": "logical", "op": "and", "right": [2, "b"]})", "missing field `left`"},
      {R"({"type": "boolean", "Value": [0, true]})", "missing field `value`"},
      {R"({"type": "contextRef"})", "missing field `property`"},
      // Values of the wrong kind, before any absent key.
      {R"({"type": "contextRef", "property": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"type": "comparison", "operator": null})", "invalid type: null, expected a string"},
      {R"(["logical", ["contextRef", "a"], "and", ["contextRef", "b"]])", "invalid type: sequence, expected a string"},
      {R"({"type": "logical", "op": "and", "left": {"type": "contextRef", "property": "a"}, "right": 7})",
       "invalid type: integer `7`, expected internally tagged enum ConditionIR"},
      // Operands are expression nodes with the expression reader's own messages.
      {R"({"type": "boolean", "value": true})",
       "invalid type: boolean `true`, expected internally tagged enum ExpressionIR"},
      {R"({"type": "boolean", "value": "x"})",
       "invalid type: string \"x\", expected internally tagged enum ExpressionIR"},
      {R"({"type": "boolean", "value": {"type": 25}})",
       "invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {R"({"type": "boolean", "value": {"type": "Literal", "value": 1}})",
       "unknown variant `Literal`, expected " + kExpressionTags},
      {R"({"type": "comparison", "left": {"type": "varRef"}, "operator": "=="})", "missing field `value`"},
      // Positional forms too short or too long.
      {R"(["boolean"])", "invalid length 0, expected struct variant ConditionIR::Boolean with 1 element"},
      {R"(["boolean", [0, 1], [0, 2]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["boolean", 5, 6])", "invalid type: integer `5`, expected internally tagged enum ExpressionIR"},
      {R"(["contextRef"])", "invalid length 0, expected struct variant ConditionIR::ContextRef with 1 element"},
      {R"(["contextRef", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["comparison", [0, 1], "=="])", "invalid length 2, expected struct ComparisonIR with 3 elements"},
      {R"(["comparison", [0, 1], "==", [0, 1], 4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["logical", "and"])", "invalid length 1, expected struct variant ConditionIR::Logical with 3 elements"},
      {R"(["logical", "and", [2, "a"], [2, "b"], [2, "c"]])", "invalid length 4, expected 3 elements in sequence"},
      // A failure deep inside has the same text as at the top.
      {R"(["logical", "and", [2, "a"], [3, "or", [2, "b"], [1, ["parts", [["varRef", null]]]]]])",
       "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.json), c.expected) << c.json;
}

// Keys repeated in one object can only come from a buffer of IR text.
TEST(IrCondition, RepeatedKeys) {
  // The first tag is matched as soon as it is read, so {"type": "bool", "type": "boolean"} fails
  // on bool before the repeat is seen. A repeated key the kind does not know, like x, is skipped
  // with no error.
  const Case cases[] = {
      {R"({"type": "boolean", "type": "boolean", "value": [0, 1]})", "duplicate field `type`"},
      {R"({"type": "bool", "type": "boolean"})", "unknown variant `bool`, expected " + kTags},
      {R"({"type": "comparison", "operator": "<", "operator": 5})", "duplicate field `operator`"},
      {R"({"type": "logical", "op": "and", "left": [2, "a"], "left": [2, "b"]})", "duplicate field `left`"},
      {R"({"type": "contextRef", "x": 1, "property": "p", "x": 2})", "contextRef(p)"},
  };
  for (const Case& c : cases) EXPECT_EQ(nested(c.json), c.expected) << c.json;
}

// match_tag is exact and case-sensitive: contextref and the empty text fail with the same
// unknown-variant text that reading gives.
TEST(IrCondition, MatchesTags) {
  const Case cases[] = {
      {"comparison", "0"}, {"boolean", "1"}, {"contextRef", "2"}, {"logical", "3"},
      {"contextref", "unknown variant `contextref`, expected " + kTags},
      {"", "unknown variant ``, expected " + kTags},
  };
  for (const Case& c : cases) {
    auto index = ConditionIR::match_tag(c.json);
    // On failure the error's message member is compared, the same text the reading rows show
    // through to_string.
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message, c.expected) << c.json;
  }
}

// Conditions nested as deep as a JSON text may go read; a parsed value built deeper than that
// is refused with an error instead of exhausting the stack.
TEST(IrCondition, DeepNestingIsBounded) {
  struct DepthCase {
    int levels;  // logical conditions around a contextRef, each one more array
    std::string expected;
  };
  // With 126 levels the outermost node reads as logical; at 100000 the reader stops with
  // "recursion limit exceeded" rather than recursing through every level.
  const DepthCase cases[] = {
      {126, "logical"},
      {100000, "recursion limit exceeded"},
  };
  for (const DepthCase& c : cases) {
    // Each pass makes the current value the left side of a new logical node, with a fresh
    // one-level [2, "b"] contextRef on the right. Only the left chain grows, one array per pass.
    Json value = Json::array({"contextRef", "a"});
    for (int i = 0; i < c.levels; ++i) {
      value = Json::array({"logical", "and", std::move(value), Json::array({2, "b"})});
    }
    auto read = ConditionIR::from_value(std::move(value));
    // tag() names only the outermost kind, which is enough to show that the deep read succeeded
    // without building a shape string 127 levels deep.
    EXPECT_EQ(read ? std::string(read->tag()) : read.error().to_string(), c.expected) << c.levels;
  }
}

}  // namespace
}  // namespace tolvane::ir
