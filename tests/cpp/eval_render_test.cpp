/*
 * Compares two treatments of the same expression node. render_prompt_text turns context reads into
 * "@@" symbols and records the context keys it used; evaluate reads real values from scope. Each
 * case builds separate scopes from one JSON object for the two runs. The recorded keys are checked
 * after rendering, then again after evaluating, to show that evaluation adds and clears nothing.
 * The agent declares one context field, "plan", which the schemaDirective case prints. A second
 * test drives the key tracking directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/evaluator.h"
#include "ir/agent.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::eval {
namespace {

// A bad test text is reported, but a null Json comes back so the test keeps going.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << "bad test json: " << text;
  return value ? *value : Json();
}

std::string outcome(const Result<Json>& result) {
  return result ? json::compact(*result) : "error: " + result.error().message();
}

// Each top-level member becomes one scope entry, so "{}" gives an empty scope.
Scope make_scope(std::string_view members) {
  Scope scope;
  const Json object = parse(members);
  for (const auto& [key, value] : object.items()) scope.emplace(key, value);
  return scope;
}

// Comma-joined with no trailing separator; an empty list gives "", which the cases use for "no
// keys recorded".
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ",") + key;
  return out;
}

// The "plan" context field declared here is what the schemaDirective case renders as "schema: {
// plan:string }".
const char* const kIr = R"({"name": "agent", "context": {"plan": {"type": "string"}}})";

// The same node rendered as a prompt and evaluated, each in a fresh scope made from `scope`.
struct Case {
  std::string name;
  std::string scope;
  std::string node;
  std::string rendered;
  std::string evaluated;
  std::string keys;  // the prompt context keys after rendering, in byte order
};

// Binds the same object under both "ctx" and "context", so memberAccess on either name and
// contextRef can all find it.
const std::string kFull = R"({"ctx": {"user": {"name": "Ada"}, "plan": "pro"}, "context": {"user": {"name": "Ada"}, "plan": "pro"}})";
// With an empty scope, rendering still yields symbols while evaluation fails, as in "no context
// bound".
const std::string kNone = "{}";

// Both modes give this message when a member path cannot go on; `owner` names the kind of value
// that lacked the property.
std::string missing(const std::string& property, const std::string& owner) {
  return "error: Property '" + property + "' not found on " + owner +
         ". If this is an agent context field, provide it in config.context or set_context before running.";
}

TEST(EvalRender, RenderVersusEvaluate) {
  // "context member path" renders ctx.user.name as "@@user_name", joining the path with "_", but
  // records only "user". "keys are kept once" records u, then u again for u.v, then a, giving
  // "a,u".
  const std::vector<Case> cases = {
      {"context member path", kFull, R"(["memberAccess", ["varRef", "ctx"], ["user", "name"]])",
       R"("@@user_name")", R"("Ada")", "user"},
      {"context without properties", kFull, R"(["memberAccess", ["varRef", "context"], []])", R"("@@")",
       R"({"user":{"name":"Ada"},"plan":"pro"})", ""},
      {"context reference", kFull, R"(["contextRef", "plan"])", R"("@@plan")", R"("pro")", "plan"},
      {"no context bound", kNone, R"(["parts", [["literal", "Plan: "], ["contextRef", "plan"], ["literal", " / "],
            ["memberAccess", ["varRef", "ctx"], ["user", "name"]]]])",
       R"("Plan: @@plan / @@user_name")", "error: Evaluation error: Context object not found in scope", "plan,user"},
      {"template", kNone, R"(["template", [["literal", "Hi "], ["memberAccess", ["varRef", "ctx"], ["name"]], ["literal", "\n"]]])",
       R"("Hi @@name\n")", "error: Variable not found: ctx", "name"},
      {"object and array", kNone, R"(["object", {"a": ["array", [["contextRef", "x"], ["literal", 1]]]}])",
       R"({"a":["@@x",1]})", "error: Evaluation error: Context object not found in scope", "x"},
      {"condition reads the real context", kFull,
       R"(["if", ["comparison", ["memberAccess", ["varRef", "ctx"], ["plan"]], "==", ["literal", "pro"]],
           [["literal", "yes"]], [["literal", "no"]]])",
       R"("yes")", R"("yes")", ""},
      {"a condition on a missing context fails in both", kNone,
       R"(["inlineIf", ["boolean", ["memberAccess", ["varRef", "ctx"], ["plan"]]], [["literal", "yes"]]])",
       "error: Variable not found: ctx", "error: Variable not found: ctx", ""},
      {"context schema records nothing", kNone, R"(["schemaDirective", "context"])", R"("schema: { plan:string }")",
       R"("schema: { plan:string }")", ""},
      {"inline if renders its branch", kFull,
       R"(["inlineIf", ["contextRef", "plan"], [["literal", " Plan "], ["contextRef", "plan"]]])", R"("Plan @@plan")",
       R"("Plan pro")", "plan"},
      {"declaration shows in the text", kNone,
       R"(["parts", [["literal", "a "], ["variableDeclaration", "x", ["literal", "v"]], ["literal", " b"]]])",
       R"("a v b")", R"("a  b")", ""},
      {"inline prompt of texts", kNone, R"(["inlinePrompt", [["contextRef", "a"], ["literal", "-"]]])", R"("@@a-")",
       "error: Evaluation error: Context object not found in scope", "a"},
      {"inline prompt with a number", kNone, R"(["inlinePrompt", [["literal", "a"], ["literal", 2]]])", R"(["a",2])",
       R"(["a",2])", ""},
      {"prompt ref renders only bound arguments", kNone,
       R"(["promptRef", "p", ["a", "b"], [["literal", "x"], ["contextRef", "y"], ["varRef", "nope"]],
           [["varRef", "a"], ["literal", 1], ["varRef", "b"], ["literal", " "]]])",
       R"("x@@y")", "error: Evaluation error: Context object not found in scope", "y"},
      {"prompt ref body texts only", kNone, R"(["promptRef", "p", [], [], [["literal", 1], ["literal", " x "]]])",
       R"("x")", R"("1 x")", ""},
      {"prompt ref body read whole before rendering", kNone, R"(["promptRef", "p", [], [], [["varRef", "nope"], 5]])",
       "error: Evaluation error: Expression parse error: invalid type: integer `5`, expected internally tagged enum "
       "ExpressionIR",
       "error: Variable not found: nope", ""},
      {"plus trims both sides", kNone, R"(["binaryOp", ["literal", "a "], "+", ["literal", " b"]])", R"("a\nb")",
       R"("a\n b")", ""},
      {"plus keeps the right's own line break", kNone, R"(["binaryOp", ["literal", "a"], "+", ["literal", "\n  b"]])",
       R"("a\n  b")", R"("a\n  b")", ""},
      {"plus of null", kNone, R"(["binaryOp", ["literal", null], "+", ["contextRef", "p"]])", R"("\n@@p")",
       "error: Evaluation error: Context object not found in scope", "p"},
      {"plus of an empty right", kNone, R"(["binaryOp", ["literal", "a"], "+", ["literal", ""]])", R"("a\n")",
       R"("a\n")", ""},
      {"other operators are evaluated", kFull, R"(["binaryOp", ["contextRef", "plan"], "*", ["literal", 1]])",
       "error: Unsupported operator: *", "error: Unsupported operator: *", ""},
      {"transfer yields its target", kNone, R"(["transfer", ["literal", "billing"], "m"])", R"("billing")",
       R"({"__requires_async_transfer":true,"target":"billing","mode":"m"})", ""},
      {"return and expression", kNone, R"(["return", ["expression", ["contextRef", "r"]]])", R"("@@r")",
       "error: Evaluation error: Context object not found in scope", "r"},
      {"other objects are walked", R"({"o": {"a": "s"}})", R"(["memberAccess", ["varRef", "o"], ["a", "b"]])",
       missing("b", "non-object value"), missing("b", "non-object value"), ""},
      {"other objects name their owner", R"({"o": {}})", R"(["memberAccess", ["varRef", "o"], ["a"]])",
       missing("a", "object"), missing("a", "object"), ""},
      {"call arguments are evaluated", R"({"ctx": {}})",
       R"(["functionCall", "f", [["memberAccess", ["varRef", "ctx"], ["x"]]]])", missing("x", "context"),
       missing("x", "context"), ""},
      {"keys are kept once", kNone,
       R"(["array", [["contextRef", "u"], ["memberAccess", ["varRef", "ctx"], ["u", "v"]], ["contextRef", "a"]]])",
       R"(["@@u","@@u_v","@@a"])", "error: Evaluation error: Context object not found in scope", "a,u"},
  };
  // Dereferenced unchecked; kIr is expected to read.
  const ir::AgentIR ir = *ir::AgentIR::from_json_text(kIr);
  for (const Case& row : cases) {
    // The node is read once and shared by both modes.
    auto node = ir::ExpressionIR::from_value(parse(row.node));
    ASSERT_TRUE(node.has_value()) << row.name << ": " << node.error().to_string();
    // A fresh evaluator per row keeps keys recorded by earlier rows out of this row's check.
    const Evaluator evaluator(ir);
    Scope render_scope = make_scope(row.scope);
    EXPECT_EQ(outcome(evaluator.render_prompt_text(*node, render_scope)), row.rendered) << row.name;
    // Checked before evaluate runs, so these keys come from rendering alone.
    EXPECT_EQ(joined(evaluator.prompt_context_keys()), row.keys) << row.name;
    Scope evaluate_scope = make_scope(row.scope);
    EXPECT_EQ(outcome(evaluator.evaluate(*node, evaluate_scope)), row.evaluated) << row.name;
    // The same expected keys again show that evaluation neither added keys nor cleared the
    // rendered ones.
    EXPECT_EQ(joined(evaluator.prompt_context_keys()), row.keys) << row.name << " (evaluation records nothing)";
  }
}

TEST(EvalRender, ContextKeyTracking) {
  const ir::AgentIR ir = *ir::AgentIR::from_json_text(kIr);
  const Evaluator evaluator(ir);
  EXPECT_TRUE(evaluator.prompt_context_keys().empty());
  // Keys are recorded through a const evaluator, so the tracked set can change through a const
  // reference.
  evaluator.record_prompt_context_key("b");
  evaluator.record_prompt_context_key("a");
  evaluator.record_prompt_context_key("b");
  // "b" was recorded twice but appears once, and the keys come back sorted rather than in
  // recording order.
  EXPECT_EQ(joined(evaluator.prompt_context_keys()), "a,b");
  evaluator.clear_context_tracking();
  EXPECT_TRUE(evaluator.prompt_context_keys().empty());
}

}  // namespace
}  // namespace tolvane::eval
