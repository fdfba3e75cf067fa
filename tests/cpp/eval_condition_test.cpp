/*
 * Tests how conditions are evaluated. decide parses a condition from JSON into ConditionIR, builds
 * a Scope from a JSON object, and evaluates the condition against a minimal agent. It reports
 * "true", "false" or "error: " followed by the message. The tests cover comparison operators
 * across JSON types, truthiness, float literal parsing, context references and logical
 * short-circuiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "eval/compare.h"
#include "eval/evaluator.h"
#include "ir/agent.h"
#include "ir/condition.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::eval {
namespace {

// A parse failure is recorded against the test, and a null Json is returned so the row still runs.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << "bad test json: " << text;
  return value ? *value : Json();
}

const ir::AgentIR& plain_ir() {
  // Built once and reused by every decide call.
  static const ir::AgentIR ir = *ir::AgentIR::from_json_text(R"({"name": "agent"})");
  return ir;
}

// "true", "false" or "error: " and the error's text.
std::string decide(std::string_view condition, std::string_view scope_members = "{}") {
  auto read = ir::ConditionIR::from_value(parse(condition));
  // A condition that cannot be read is reported with its own marker, so it is never mistaken for
  // an evaluation error.
  if (!read) return "bad test condition: " + read.error().to_string();
  Scope scope;
  const Json members = parse(scope_members);
  // Each top-level member of scope_members becomes one variable. For example, {"ctx": {"plan":
  // "pro"}} binds ctx.
  for (const auto& [key, value] : members.items()) scope.emplace(key, value);
  const Result<bool> held = Evaluator(plain_ir()).evaluate_condition(*read, scope);
  if (!held) return "error: " + held.error().message();
  return *held ? "true" : "false";
}

struct Comparison {
  std::string left;
  std::string op;
  std::string right;
  std::string expected;
};

TEST(EvalCondition, Comparisons) {
  // The rows pin these rules. 1 and 1.0 are not equal. The number 5 and the string "5" are not
  // equal, yet >= and <= hold, because a string that reads as a float literal is ordered
  // numerically. "10" > "9a" is false because "9a" does not read as a number and '1' sorts before
  // '9'. " 5" > 4 is false while "5 " > 40 is true. Every ordering with NaN is false. "é" sorts
  // after "z" because its first UTF-8 byte, 0xC3, is above 0x7A. An unknown operator such as "="
  // is an error.
  const std::vector<Comparison> cases = {
      {"1", "==", "1.0", "false"},
      {"1", "==", "1", "true"},
      {"-3", "==", "-3", "true"},
      {"-0.0", "==", "0.0", "true"},
      {"5", "==", R"("5")", "false"},
      {"5", "!=", R"("5")", "true"},
      {"5", ">=", R"("5")", "true"},
      {"5", "<=", R"("5")", "true"},
      {"5", "<", R"("5")", "false"},
      {R"({"a": 1, "b": 2})", "==", R"({"b": 2, "a": 1})", "true"},
      {R"({"a": 1})", "==", R"({"a": 1.0})", "false"},
      {"[1, 2]", "==", "[2, 1]", "false"},
      {"null", "==", "null", "true"},
      {"null", "==", "false", "false"},
      {R"("10")", ">", R"("9")", "true"},
      {R"("10")", ">", R"("9a")", "false"},
      {R"("ab")", "<", R"("abc")", "true"},
      {R"("abc")", "<=", R"("ab")", "false"},
      {R"("a")", "<", "5", "false"},
      {R"("a")", ">", "5", "true"},
      {R"(" 5")", ">", "4", "false"},
      {R"("5 ")", ">", "40", "true"},
      {"null", "<", R"("a")", "false"},
      {"true", ">", "false", "true"},
      {R"("NaN")", "<", "1", "false"},
      {R"("NaN")", ">", "1", "false"},
      {R"("NaN")", ">=", "1", "false"},
      {R"("nan")", "<=", R"("NaN")", "false"},
      {R"("inf")", ">", "1e308", "true"},
      {R"("-Infinity")", "<", "-1e308", "true"},
      {R"("1e400")", ">", "1e308", "true"},
      {R"("1e-400")", ">=", "0", "true"},
      {R"("+5")", ">=", "5", "true"},
      {R"(".5")", "<", "1", "true"},
      {R"("5.")", "<=", "5", "true"},
      {"18446744073709551615", ">", "-1", "true"},
      {"[1]", "<", "[2]", "true"},
      {R"({"a": 1})", ">", "[1]", "true"},
      {R"("é")", ">", R"("z")", "true"},  // bytes compare unsigned
      {"1", "=", "1", "error: Evaluation error: Unknown comparison operator: ="},
      {"1", "===", "1", "error: Evaluation error: Unknown comparison operator: ==="},
      {"1", "<>", "2", "error: Evaluation error: Unknown comparison operator: <>"},
      {"1", "=<", "2", "error: Evaluation error: Unknown comparison operator: =<"},
  };
  for (const Comparison& row : cases) {
    // For the first row this gives ["comparison", ["literal", 1], "==", ["literal", 1.0]].
    const std::string condition = R"(["comparison", ["literal", )" + row.left + R"(], ")" + row.op +
                                  R"(", ["literal", )" + row.right + "]]";
    EXPECT_EQ(decide(condition), row.expected) << row.left << " " << row.op << " " << row.right;
  }
}

TEST(EvalCondition, Truthiness) {
  struct Case {
    std::string value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"null", false},    {"true", true},      {"false", false},   {"0", false},     {"0.0", false},
      {"-0.0", false},    {"1", true},         {"-1", true},       {"0.5", true},    {R"("")", false},
      {R"("0")", false},  {R"("false")", false}, {R"("False")", true}, {R"("0.0")", true}, {R"(" ")", true},
      {"[]", true},       {"{}", true},
  };
  for (const Case& row : cases) {
    // The same value is checked with is_truthy directly and through a "boolean" condition, so the
    // two paths must agree. Only the exact strings "", "0" and "false" are falsy: "False", "0.0"
    // and " " are truthy, and so are empty arrays and objects.
    EXPECT_EQ(is_truthy(parse(row.value)), row.expected) << row.value;
    EXPECT_EQ(decide(R"(["boolean", ["literal", )" + row.value + "]]"), row.expected ? "true" : "false") << row.value;
  }
}

TEST(EvalCondition, FloatLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    // A NaN expectation is matched with isnan below, because NaN never compares equal to itself.
    std::optional<double> expected;  // NaN stands for NaN
  };
  // The accepted form is an optional sign, digits with an optional point and fraction (at least
  // one digit on one side), and an optional exponent with at least one digit. inf, infinity and
  // nan are also accepted in any case. Values that overflow give ±inf and values that underflow
  // give 0. Surrounding whitespace, hex, underscores, truncated words and nan(...) are rejected.
  const std::vector<Case> cases = {
      {"5", 5.0},          {"+5", 5.0},          {"-5", -5.0},          {".5", 0.5},
      {"5.", 5.0},         {"00012", 12.0},      {"1e3", 1000.0},       {"1E-2", 0.01},
      {"2.5e+1", 25.0},    {"inf", inf},         {"-INF", -inf},        {"Infinity", inf},
      {"+iNfInItY", inf},  {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"1e400", inf},      {"-1e400", -inf},     {"1e-400", 0.0},       {"0e99999999999999999999", 0.0},
      {"", std::nullopt},  {"+", std::nullopt},  {".", std::nullopt},   {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"infinit", std::nullopt}, {"1_000", std::nullopt},
      {"--5", std::nullopt}, {"nan(1)", std::nullopt},
  };
  for (const Case& row : cases) {
    const std::optional<double> read = parse_float_literal(row.text);
    ASSERT_EQ(read.has_value(), row.expected.has_value()) << row.text;
    if (!read) continue;
    if (std::isnan(*row.expected)) {
      EXPECT_TRUE(std::isnan(*read)) << row.text;
    } else {
      EXPECT_EQ(*read, *row.expected) << row.text;
    }
  }
}

TEST(EvalCondition, KindsAndOperators) {
  struct Case {
    std::string name;
    std::string scope;
    std::string condition;
    std::string expected;
  };
  // This operand fails with "Variable not found" whenever it is evaluated, so a row shows whether
  // the right side was evaluated.
  const std::string unknown_in_right = R"(["comparison", ["varRef", "nope"], "==", ["literal", 1]])";
  // contextRef is true when the key is present in the "context" object, even if it holds false or
  // null. A scope that binds only ctx, or a context that is not an object, gives false. An unknown
  // logical or comparison operator is reported only after the operands are evaluated, so an
  // operand error takes its place.
  const std::vector<Case> cases = {
      {"context key holding false", R"({"context": {"on": false}})", R"(["contextRef", "on"])", "true"},
      {"context key holding null", R"({"context": {"on": null}})", R"(["contextRef", "on"])", "true"},
      {"context key missing", R"({"context": {}})", R"(["contextRef", "on"])", "false"},
      {"only ctx bound", R"({"ctx": {"on": 1}})", R"(["contextRef", "on"])", "false"},
      {"context a string", R"({"context": "on"})", R"(["contextRef", "on"])", "false"},
      {"false && skips the right", "{}", R"(["logical", "&&", ["boolean", ["literal", false]], )" + unknown_in_right + "]",
       "false"},
      {"true && evaluates the right", "{}", R"(["logical", "&&", ["boolean", ["literal", true]], )" + unknown_in_right + "]",
       "error: Variable not found: nope"},
      {"true || skips the right", "{}", R"(["logical", "||", ["boolean", ["literal", 1]], )" + unknown_in_right + "]",
       "true"},
      {"false || evaluates the right", "{}",
       R"(["logical", "||", ["boolean", ["literal", 0]], ["boolean", ["literal", "x"]]])", "true"},
      {"unknown logical operator after the left", "{}",
       R"(["logical", "and", ["boolean", ["literal", true]], ["boolean", ["literal", true]]])",
       "error: Evaluation error: Unknown logical operator: and"},
      {"a failing left wins over the operator", "{}", R"(["logical", "and", )" + std::string(R"(["boolean", ["varRef", "x"]])") +
       R"(, ["boolean", ["literal", true]]])", "error: Variable not found: x"},
      {"a failing operand wins over the operator", "{}", R"(["comparison", ["varRef", "x"], "=", ["literal", 1]])",
       "error: Variable not found: x"},
      {"operands read the real context", R"({"ctx": {"plan": "pro"}})",
       R"(["comparison", ["memberAccess", ["varRef", "ctx"], ["plan"]], "==", ["literal", "pro"]])", "true"},
  };
  for (const Case& row : cases) EXPECT_EQ(decide(row.condition, row.scope), row.expected) << row.name;
}

}  // namespace
}  // namespace tolvane::eval
