#include <gtest/gtest.h>

#include "ir/expression.h"
#include "json/read.h"

namespace tolvane::ir {
namespace {

// A workflow-body-like list read from text: the text path of expression nodes.
struct Body {
  std::vector<ExpressionIR> body;
};

}  // namespace

template <>
struct RecordTraits<Body> {
  static constexpr std::string_view expecting = "struct Body";
  static constexpr auto fields = std::tuple{required("body", &Body::body)};
};

namespace {

std::string from_text(std::string_view text) {
  auto read = read_document<Body>(text);
  if (!read) return read.error().to_string();
  std::string tags;
  for (const ExpressionIR& e : read->body) tags += std::string(e.tag()) + ";";
  return tags;
}

std::string from_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "bad test json: " + value.error().to_string();
  auto read = ExpressionIR::from_value(std::move(*value));
  if (!read) return read.error().to_string();
  return std::string(read->tag());
}

TEST(IrExpression, ReadsFromParsedValues) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"value": 1, "type": "literal"})", "literal"},
      {R"(["literal", 5])", "literal"},
      {R"(["literal"])", "invalid length 0, expected struct variant ExpressionIR::Literal with 1 element"},
      {R"(["literal", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type": "literal"})", "missing field `value`"},
      {R"({"type": "Literal", "value": 1})",
       "unknown variant `Literal`, expected one of `literal`, `varRef`, `memberAccess`, `indexAccess`, "
       "`parts`, `template`, `object`, `array`, `inlinePrompt`, `promptRef`, `promptExamples`, "
       "`schemaDirective`, `inlineIf`, `if`, `return`, `variableDeclaration`, `assign`, `parallel`, "
       "`transfer`, `functionCall`, `helperCall`, `promptCall`, `contextRef`, `binaryOp`, `expression`"},
      {R"({"type": 0, "value": 1})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type": "expression", "value": {"type": 0, "value": 1}})", "expression"},
      {R"({"type": "expression", "value": {"type": 25, "value": 1}})",
       "invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {R"({"type": "expression", "value": {"type": -1, "value": 1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ExpressionIR"},
      {R"(null)", "invalid type: null, expected internally tagged enum ExpressionIR"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ExpressionIR"},
      {R"({"type": "varRef", "value": null})", "invalid type: null, expected a string"},
      {R"({"type": "array", "value": {}})", "invalid type: map, expected a sequence"},
      {R"({"type": "object", "value": []})", "invalid type: sequence, expected a map"},
      {R"({"type": "binaryOp"})", "missing field `left`"},
      {R"({"type": "binaryOp", "left": ["literal", 1]})", "missing field `op`"},
      {R"(["binaryOp", {"type": "varRef", "value": "a"}, "+", ["literal", "b"]])", "binaryOp"},
      {R"({"type": "schemaDirective", "path": "input", "note": null})", "schemaDirective"},
      {R"({"type": "promptRef", "name": "p", "params": [], "args": []})", "missing field `value`"},
      {R"({"type": "if", "condition": true, "then": []})", "if"},
      {R"({"type": "promptExamples", "examples": [["a", "b", "c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type": "promptExamples", "examples": [{"user": "hi"}]})", "missing field `assistant`"},
      {R"({"type": "promptExamples", "examples": [5]})",
       "invalid type: integer `5`, expected struct ExamplePairIR"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.json), c.expected) << c.json;
}

TEST(IrExpression, ReadsFromTextWithPositions) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"body": [{"type": "literal", "value": 1}, ["varRef", "x"]]})", "literal;varRef;"},
      {R"({"body": [{"type": 0, "value": 1}]})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 20"},
      {R"({"body": [{"type": "literal", "type": "literal"}]})",
       "duplicate field `type` at line 1 column 36"},
      {R"({"body": [{"type": "nope", "type": "literal"}]})",
       "unknown variant `nope`, expected one of `literal`, `varRef`, `memberAccess`, `indexAccess`, "
       "`parts`, `template`, `object`, `array`, `inlinePrompt`, `promptRef`, `promptExamples`, "
       "`schemaDirective`, `inlineIf`, `if`, `return`, `variableDeclaration`, `assign`, `parallel`, "
       "`transfer`, `functionCall`, `helperCall`, `promptCall`, `contextRef`, `binaryOp`, `expression` "
       "at line 1 column 25"},
      // An error found in the buffer is placed behind the body element.
      {R"({"body": [{"type": "expression", "value": {"type": "varRef"}}, ["literal", 1]]})",
       "missing field `value` at line 1 column 63"},
      {R"({"body": [{"type": "expression", "value": {"type": "varRef"}}]})",
       "missing field `value` at line 1 column 62"},
      {R"({"body": [{"type": "literal", "value": [1, }]})", "expected value at line 1 column 44"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text(c.json), c.expected) << c.json;
}

TEST(IrExpression, CopiesAreDeep) {
  auto read = ExpressionIR::from_value(*json::parse(R"(["binaryOp", ["literal", 1], "+", ["literal", 2]])"));
  ASSERT_TRUE(read);
  ExpressionIR copy = *read;
  auto& op = std::get<expr::BinaryOp>(copy.node);
  std::get<expr::Literal>(op.left->node).value = 7;
  EXPECT_EQ(std::get<expr::Literal>(std::get<expr::BinaryOp>(read->node).left->node).value, 1);
}

}  // namespace
}  // namespace tolvane::ir
