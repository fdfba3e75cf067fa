/*
 * Table-driven tests for the expression evaluator. Each row parses an expression from its JSON
 * form, builds a scope from the members of a JSON object and evaluates the expression against an
 * agent IR. The row then compares the compact JSON value, or "error: " plus the message, with the
 * expected text. run_table reads the IR once, builds one Evaluator from it and reuses it for every
 * row, giving each row a fresh scope. DeclarationsInTheScope instead threads one scope through
 * several statements so bindings left behind can be inspected. Further tests cover function
 * tables, schema directives, raw fields that are re-read, nesting limits and recognition of async
 * markers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "eval/evaluator.h"
#include "eval/markers.h"
#include "ir/agent.h"
#include "ir/diagnostic.h"
#include "ir/expression.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::eval {
namespace {

// A row evaluates `node` (an expression in its JSON form) in a scope made of the members of
// `scope`, against an IR read from `ir`; `expected` is the value's compact JSON or
// "error: " and the error's text.
struct Case {
  std::string name;
  // A JSON object whose members become the scope's variables; an empty string means no variables
  // at all.
  std::string scope;
  std::string node;
  std::string expected;
};

// The single helper "researcher" is what the helperCall rows resolve against; "Researcher" in
// ErrorTexts fails because the lookup is case-sensitive.
const char* const kPlainIr = R"({"name": "agent", "helpers": [{"name": "researcher"}]})";

// A malformed test literal records a non-fatal failure and yields a default Json, so the row still
// runs and reports a mismatch instead of aborting the whole test.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << "bad test json: " << text;
  return value ? *value : Json();
}

// On a read failure the reader's message is streamed into the failed expectation, and an empty
// AgentIR is returned so the table still runs.
ir::AgentIR read_ir(std::string_view text) {
  auto ir = ir::AgentIR::from_json_text(text);
  EXPECT_TRUE(ir.has_value()) << (ir ? "" : ir.error());
  return ir ? std::move(*ir) : ir::AgentIR{};
}

Scope make_scope(std::string_view members) {
  Scope scope;
  // Skipping the parse lets rows write "" for an empty scope; parsing "" would itself fail the
  // test.
  if (members.empty()) return scope;
  const Json object = parse(members);
  for (const auto& [key, value] : object.items()) scope.emplace(key, value);
  return scope;
}

// Collapses success and failure into one comparable string: a value 3 becomes "3", the text a
// becomes "\"a\"", and a failure becomes "error: " followed by its message.
std::string outcome(const Result<Json>& result) {
  return result ? json::compact(*result) : "error: " + result.error().message();
}

std::string evaluate_row(const Evaluator& evaluator, const Case& row) {
  auto node = ir::ExpressionIR::from_value(parse(row.node));
  // A node that cannot be read gives a "bad test node:" string that matches no expected value, so
  // the row fails with the reader's reason visible.
  if (!node) return "bad test node: " + node.error().to_string();
  Scope scope = make_scope(row.scope);
  return outcome(evaluator.evaluate(*node, scope));
}

// The IR is declared before the Evaluator and stays alive for the whole loop; rows run in order
// against the same evaluator, each with its own scope.
void run_table(const std::vector<Case>& cases, const char* ir_text = kPlainIr) {
  const ir::AgentIR ir = read_ir(ir_text);
  const Evaluator evaluator(ir);
  // The row name is streamed so a failing row can be identified inside the table.
  for (const Case& row : cases) EXPECT_EQ(evaluate_row(evaluator, row), row.expected) << row.name;
}

// The tag list expected in "unknown variant" messages; it has 25 entries, which matches the "0 <=
// i < 25" bound in the out-of-range condition row and makes index 1 name varRef.
const std::string kTags =
    "one of `literal`, `varRef`, `memberAccess`, `indexAccess`, `parts`, `template`, `object`, "
    "`array`, `inlinePrompt`, `promptRef`, `promptExamples`, `schemaDirective`, `inlineIf`, `if`, "
    "`return`, `variableDeclaration`, `assign`, `parallel`, `transfer`, `functionCall`, "
    "`helperCall`, `promptCall`, `contextRef`, `binaryOp`, `expression`";

TEST(EvalEvaluate, ValuesOfEachKind) {
  // Notable rules in these rows: object keys keep their written order; parts trims the whole
  // result, while template keeps the outer newline and trailing space; inlinePrompt joins text
  // parts into one string but returns an array once any part is not text; a transfer target that
  // is not text becomes ""; if yields its last statement, null for an empty branch; a return
  // inside a branch does not stop the branch.
  run_table({
      {"literal", "", R"(["literal", {"a": [1, 2.5, null]}])", R"({"a":[1,2.5,null]})"},
      {"variable", R"({"x": [1]})", R"(["varRef", "x"])", "[1]"},
      {"object", R"({"x": 1})", R"(["object", {"b": ["varRef", "x"], "a": ["literal", "s"]}])", R"({"b":1,"a":"s"})"},
      {"array", R"({"x": 1})", R"(["array", [["varRef", "x"], ["literal", null]]])", "[1,null]"},
      {"return", "", R"(["return", ["literal", 3]])", "3"},
      {"expression", "", R"(["expression", ["literal", 3]])", "3"},
      {"parts trims", R"({"n": 3})", R"(["parts", [["literal", "\n\n  Count: "], ["varRef", "n"], ["literal", " \n\n"]]])",
       R"("Count: 3")"},
      {"template keeps edges", R"({"n": 3})", R"(["template", [["literal", "\n Count: "], ["varRef", "n"], ["literal", " "]]])",
       R"("\nCount: 3 ")"},
      {"template part as array", "", R"(["template", [["literal", "Hi"]]])", R"("Hi")"},
      {"template null and object", R"({"o": {"k": "v"}})", R"(["template", [["literal", null], ["varRef", "o"]]])",
       R"("{\"k\":\"v\"}")"},
      {"inline prompt of texts", "", R"(["inlinePrompt", [["literal", "a "], ["literal", " b"]]])", R"("a  b")"},
      {"inline prompt with a number", "", R"(["inlinePrompt", [["literal", "a"], ["literal", 1]]])", R"(["a",1])"},
      {"inline prompt of nothing", "", R"(["inlinePrompt", []])", R"("")"},
      {"no examples", "", R"(["promptExamples", []])", R"("\n\n# Example\n\n")"},
      {"one example", "", R"(["promptExamples", [["hi", "hello"]]])",
       R"("\n\n# Example\nUser: hi\nAssistant: hello\n\n")"},
      {"two examples", "", R"(["promptExamples", [["a", "b"], {"user": "c", "assistant": "d"}]])",
       R"("\n\n# Example\nUser: a\nAssistant: b\n\nUser: c\nAssistant: d\n\n")"},
      {"declaration", "", R"(["variableDeclaration", "x", ["literal", 1]])", "null"},
      {"transfer", "", R"(["transfer", ["literal", "billing"], "handoff"])",
       R"({"__requires_async_transfer":true,"target":"billing","mode":"handoff"})"},
      {"transfer to a number", "", R"(["transfer", ["literal", 7], "m"])",
       R"({"__requires_async_transfer":true,"target":"","mode":"m"})"},
      {"helper call", R"({"q": "why"})", R"(["helperCall", "researcher", [["varRef", "q"], ["literal", 2]]])",
       R"({"__requires_async_helper_call":true,"helper_name":"researcher","args":["why",2]})"},
      {"helper call without arguments", "", R"(["helperCall", "researcher", []])",
       R"({"__requires_async_helper_call":true,"helper_name":"researcher","args":[]})"},
      {"context member", R"({"context": {"plan": "pro"}})", R"(["contextRef", "plan"])", R"("pro")"},
      {"inline if then", R"({"x": 1})",
       R"(["inlineIf", ["boolean", ["varRef", "x"]], [["literal", " yes "]], [["literal", "no"]]])", R"("yes")"},
      {"inline if else", R"({"x": 0})",
       R"(["inlineIf", ["boolean", ["varRef", "x"]], [["literal", "yes"]], [["literal", "no"]]])", R"("no")"},
      {"inline if empty branch", R"({"x": 0})", R"(["inlineIf", ["boolean", ["varRef", "x"]], [["literal", "yes"]]])",
       "null"},
      {"if gives the last statement", R"({"x": 1})",
       R"(["if", ["boolean", ["varRef", "x"]], [["literal", 1], ["literal", {"k": 2}]]])", R"({"k":2})"},
      {"if empty branch", R"({"x": 1})", R"(["if", ["boolean", ["varRef", "x"]], [], [["literal", 1]]])", "null"},
      {"return does not stop an if branch", "",
       R"(["if", ["boolean", ["literal", true]], [["return", ["literal", 1]], ["literal", 2]]])", "2"},
  });
}

TEST(EvalEvaluate, ErrorTexts) {
  // Evaluation order shows in these texts. Both operands and all function arguments are evaluated
  // before the operator or name is checked. A condition is parsed before its branch runs. A
  // template reads every part before evaluating any, while inlinePrompt evaluates each part before
  // reading the next. assign and promptCall are rejected with the node's debug text.
  run_table({
      {"unbound variable", "", R"(["varRef", "X"])", "error: Variable not found: X"},
      {"unsupported operator", "", R"(["binaryOp", ["literal", 1], "-", ["literal", 2]])",
       "error: Unsupported operator: -"},
      {"operator after both sides", "", R"(["binaryOp", ["literal", 1], "-", ["varRef", "nope"]])",
       "error: Variable not found: nope"},
      {"unknown function", "", R"(["functionCall", "lookup", [["literal", 1]]])",
       "error: Unknown function or tool: lookup"},
      {"unknown function after its arguments", "", R"(["functionCall", "lookup", [["varRef", "nope"]]])",
       "error: Variable not found: nope"},
      {"unknown helper", "", R"(["helperCall", "Researcher", []])", "error: Unknown helper: Researcher"},
      {"no context", R"({"ctx": {"plan": 1}})", R"(["contextRef", "plan"])",
       "error: Evaluation error: Context object not found in scope"},
      {"context not an object", R"({"context": "x"})", R"(["contextRef", "plan"])",
       "error: Evaluation error: Context object not found in scope"},
      {"missing context member", R"({"context": {}})", R"(["contextRef", "plan"])",
       "error: Property 'plan' not found on context. If this is an agent context field, provide it in "
       "config.context or set_context before running."},
      {"unknown schema path", "", R"(["schemaDirective", "Input"])", "error: Evaluation error: Unknown schema path: Input"},
      {"assign", "", R"(["assign", "x", ["literal", 1]])",
       R"(error: Evaluation error: Unsupported expression evaluator node: Assign { variable: "x", value: Literal { value: JsonValue(Number(1)) } })"},
      {"prompt call, arguments not evaluated", "", R"(["promptCall", "p", [["varRef", "y"]]])",
       R"(error: Evaluation error: Unsupported expression evaluator node: PromptCall { value: "p", args: [VarRef { value: "y" }] })"},
      {"condition index tag", "", R"(["if", {"type": "boolean", "value": {"type": 1, "value": "flag"}}, []])",
       "error: Variable not found: flag"},
      {"condition index out of range", "", R"(["if", {"type": "boolean", "value": {"type": 25}}, []])",
       "error: Evaluation error: Condition parse error: invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {"condition tag case", "", R"(["inlineIf", {"type": "boolean", "value": {"type": "Literal", "value": 1}}, []])",
       "error: Evaluation error: Condition parse error: unknown variant `Literal`, expected " + kTags},
      {"condition operand a string", "", R"(["if", {"type": "boolean", "value": "x"}, []])",
       R"(error: Evaluation error: Condition parse error: invalid type: string "x", expected internally tagged enum ExpressionIR)"},
      {"condition parsed before anything runs", "", R"(["if", ["boolean"], [["varRef", "nope"]]])",
       "error: Evaluation error: Condition parse error: invalid length 0, expected struct variant "
       "ConditionIR::Boolean with 1 element"},
      {"template part not a node", "", R"(["template", [["literal", "a"], {"value": 1}]])",
       "error: Evaluation error: Expression parse error: missing field `type`"},
      {"template reads every part first", "", R"(["template", [["varRef", "nope"], 5]])",
       "error: Evaluation error: Expression parse error: invalid type: integer `5`, expected internally "
       "tagged enum ExpressionIR"},
      {"inline prompt evaluates before reading on", "", R"(["inlinePrompt", [["varRef", "nope"], 5]])",
       "error: Variable not found: nope"},
      {"raw part tags are text", "", R"(["inlinePrompt", [[1, "x"]]])",
       "error: Evaluation error: Expression parse error: invalid type: integer `1`, expected variant identifier"},
      {"prompt ref argument fails before the body is read", R"({"a": 1})",
       R"(["promptRef", "p", ["x", "y"], [["varRef", "a"], ["varRef", "nope"]], [5]])", "error: Variable not found: nope"},
  });
}

TEST(EvalEvaluate, MemberAndIndexAccess) {
  // ctx and context hold objects, obj nests two levels, list is an array and text is a string, so
  // the rows can walk into each kind of value.
  const std::string user = R"({"ctx": {"user": {"name": "Ada"}}, "context": {"n": null}, "obj": {"a": {"b": "x"}},
                               "list": ["p", "q"], "text": "s"})";
  // Builds the expected missing-property message; owner is the word the evaluator uses for the
  // value it failed to read from.
  auto missing = [](const std::string& property, const std::string& owner) {
    return "error: Property '" + property + "' not found on " + owner +
           ". If this is an agent context field, provide it in config.context or set_context before running.";
  };
  // A missing member on a variable named ctx or context is reported as "context", even one level
  // deeper in ctx. Wrapped in an expression node, ctx is reported as a plain "object". Any
  // non-object along the path is a "non-object value", and member paths do not index arrays.
  // indexAccess accepts only an integer from 0 to length-1 on an array, so 1.0 and "1" fail. The
  // array variable is looked up before the index is evaluated.
  run_table({
      {"path", user, R"(["memberAccess", ["varRef", "obj"], ["a", "b"]])", R"("x")"},
      {"empty path", user, R"(["memberAccess", ["varRef", "list"], []])", R"(["p","q"])"},
      {"null member", user, R"(["memberAccess", ["varRef", "context"], ["n"]])", "null"},
      {"missing on ctx", user, R"(["memberAccess", ["varRef", "ctx"], ["plan"]])", missing("plan", "context")},
      {"missing on context", user, R"(["memberAccess", ["varRef", "context"], ["plan"]])", missing("plan", "context")},
      {"missing deeper in ctx", user, R"(["memberAccess", ["varRef", "ctx"], ["user", "age"]])", missing("age", "context")},
      {"missing on an object", user, R"(["memberAccess", ["varRef", "obj"], ["z"]])", missing("z", "object")},
      {"context through an expression", user,
       R"(["memberAccess", ["expression", ["varRef", "ctx"]], ["plan"]])", missing("plan", "object")},
      {"into a string", user, R"(["memberAccess", ["varRef", "obj"], ["a", "b", "c"]])", missing("c", "non-object value")},
      {"into null", user, R"(["memberAccess", ["varRef", "context"], ["n", "m"]])", missing("m", "non-object value")},
      {"into an array", user, R"(["memberAccess", ["varRef", "list"], ["0"]])", missing("0", "non-object value")},
      {"unbound object", user, R"(["memberAccess", ["varRef", "nope"], ["a"]])", "error: Variable not found: nope"},
      {"index", user, R"(["indexAccess", "list", ["literal", 1]])", R"("q")"},
      {"index computed", user, R"(["indexAccess", "list", ["binaryOp", ["literal", 1], "-", ["literal", 1]]])",
       "error: Unsupported operator: -"},
      {"index past the end", user, R"(["indexAccess", "list", ["literal", 2]])", "error: Evaluation error: Invalid index access"},
      {"negative index", user, R"(["indexAccess", "list", ["literal", -1]])", "error: Evaluation error: Invalid index access"},
      {"float index", user, R"(["indexAccess", "list", ["literal", 1.0]])", "error: Evaluation error: Invalid index access"},
      {"text index", user, R"(["indexAccess", "list", ["literal", "1"]])", "error: Evaluation error: Invalid index access"},
      {"index into an object", user, R"(["indexAccess", "obj", ["literal", 0]])", "error: Evaluation error: Invalid index access"},
      {"index into a string", user, R"(["indexAccess", "text", ["literal", 0]])", "error: Evaluation error: Invalid index access"},
      {"unbound array, index not evaluated", user, R"(["indexAccess", "nope", ["varRef", "other"]])",
       "error: Variable not found: nope"},
  });
}

TEST(EvalEvaluate, PlusJoinsLines) {
  // Covers the ways the right-hand side can open: CRLF, LF, a lone CR or empty. It also covers
  // trailing blanks on the left and a null value.
  const std::string scope = R"({"a": "first  \t", "crlf": "\r\nx", "lf": "\ny", "cr": "\rz", "empty": "", "n": null})";
  // Builds a binaryOp "+" node from the JSON forms of two operands.
  auto plus = [](const std::string& left, const std::string& right) {
    return R"(["binaryOp", )" + left + R"(, "+", )" + right + "]";
  };
  // "+" writes both sides as text and puts a line feed between them. Trailing spaces and tabs of
  // the left side are removed ("first  \t" becomes "first"). No line feed is added when the right
  // side already starts with \n or \r\n, but a lone \r still gets one. Non-strings are written as
  // compact JSON, so null becomes "null".
  run_table({
      {"two lines", scope, plus(R"(["literal", "a"])", R"(["literal", "b"])"), R"("a\nb")"},
      {"trailing blanks of the left go", scope, plus(R"(["varRef", "a"])", R"(["literal", "b"])"), R"("first\nb")"},
      {"right opens with a line feed", scope, plus(R"(["literal", "a"])", R"(["varRef", "lf"])"), R"("a\ny")"},
      {"right opens with CRLF", scope, plus(R"(["literal", "a"])", R"(["varRef", "crlf"])"), R"("a\r\nx")"},
      {"a lone CR is no line break", scope, plus(R"(["literal", "a"])", R"(["varRef", "cr"])"), R"("a\n\rz")"},
      {"empty right", scope, plus(R"(["literal", "a"])", R"(["varRef", "empty"])"), R"("a\n")"},
      {"leading blanks of the right stay", scope, plus(R"(["literal", "a"])", R"(["literal", "  b"])"), R"("a\n  b")"},
      {"numbers", scope, plus(R"(["literal", 1])", R"(["literal", 2])"), R"("1\n2")"},
      {"null is written", scope, plus(R"(["varRef", "n"])", R"(["literal", [1, "x"]])"), R"("null\n[1,\"x\"]")"},
  });
}

TEST(EvalEvaluate, SchemaDirectives) {
  // Declares one required input field with a description, one optional context field and one
  // output field, so each schema directive has something to render.
  const char* const declared = R"({"name": "a",
      "input": {"q": {"type": "string", "optional": false, "description": "the question"}},
      "context": {"plan": {"type": "string", "optional": true}},
      "output": {"answer": {"type": "string"}}})";
  // Input and context render inline as "schema: { ... }": a description follows "//", and an
  // optional field carries "?" after its name. Output renders as a bracketed block with one "name:
  // type" line per field.
  run_table({{"input", "", R"(["schemaDirective", "input"])", R"("schema: { q:string // the question }")"},
             {"context", "", R"(["schemaDirective", "context"])", R"("schema: { plan?:string }")"},
             {"output", "", R"(["schemaDirective", "output"])", R"("[schema: Output]\nanswer: string\n[/schema]")"}},
            declared);
  // Against kPlainIr, which declares no input, context or output, each directive yields "{}".
  run_table({{"no input", "", R"(["schemaDirective", "input"])", R"("{}")"},
             {"no context", "", R"(["schemaDirective", "context"])", R"("{}")"},
             {"no output", "", R"(["schemaDirective", "output"])", R"("{}")"}});
}

// Statements of one body share a scope: declarations stay, also from inside an if branch, and a
// failed statement keeps what ran before it.
TEST(EvalEvaluate, DeclarationsInTheScope) {
  struct Row {
    std::string name;
    std::vector<std::string> statements;
    std::string expected;  // the last statement's outcome, then the bound variables
  };
  // Also shown: promptRef binds parameters in a copy, so neither they nor its declarations leak.
  // An extra argument such as 3 is ignored. A parameter without an argument falls back to the
  // outer binding (b="outer"). parallel returns one value per branch, [null,2], and its
  // declaration leaves no binding.
  const std::vector<Row> rows = {
      {"declared then read", {R"(["variableDeclaration", "x", ["literal", 1]])", R"(["varRef", "x"])"}, "1 | x=1"},
      {"redeclared", {R"(["variableDeclaration", "x", ["literal", 1]])", R"(["variableDeclaration", "x", ["literal", 2]])"},
       "null | x=2"},
      {"inside an if branch",
       {R"(["if", ["boolean", ["literal", true]], [["variableDeclaration", "y", ["literal", "b"]]]])", R"(["varRef", "y"])"},
       R"("b" | y="b")"},
      {"failure keeps earlier bindings",
       {R"(["parts", [["variableDeclaration", "x", ["literal", 1]], ["varRef", "nope"]]])"},
       "error: Variable not found: nope | x=1"},
      {"failed declaration binds nothing", {R"(["variableDeclaration", "x", ["varRef", "nope"]])"},
       "error: Variable not found: nope | "},
      {"prompt ref works on a copy",
       {R"(["promptRef", "p", ["a", "b"], [["literal", 1], ["literal", 2], ["literal", 3]],
            [["variableDeclaration", "inner", ["literal", 0]], ["varRef", "a"], ["literal", " + "], ["varRef", "b"], ["literal", " "]]])"},
       R"("1 + 2" | )"},
      {"prompt ref parameter without argument", {R"(["variableDeclaration", "b", ["literal", "outer"]])",
        R"(["promptRef", "p", ["a", "b"], [["literal", "x"]], [["varRef", "a"], ["varRef", "b"], ["literal", null]]])"},
       R"("xouter" | b="outer")"},
      {"parallel branches work on copies",
       {R"(["parallel", [["variableDeclaration", "z", ["literal", 1]], ["literal", 2]]])"}, "[null,2] | "},
  };
  const ir::AgentIR ir = read_ir(kPlainIr);
  const Evaluator evaluator(ir);
  for (const Row& row : rows) {
    // One scope per row, shared by all of that row's statements, so a declaration in one statement
    // is visible to the next.
    Scope scope;
    std::string last;
    for (const std::string& statement : row.statements) {
      auto node = ir::ExpressionIR::from_value(parse(statement));
      ASSERT_TRUE(node.has_value()) << row.name;
      // Only the last statement's outcome is kept; earlier ones matter only through what they
      // bind.
      last = outcome(evaluator.evaluate(*node, scope));
    }
    std::vector<std::string> bound;
    for (const auto& [name, value] : scope) bound.push_back(name + "=" + json::compact(value));
    // Sorting makes the bindings' text independent of the scope's iteration order.
    std::sort(bound.begin(), bound.end());
    std::string joined;
    // Joins bindings with commas; no variables gives an empty string, which is why some expected
    // values end in " | ".
    for (const std::string& b : bound) joined += (joined.empty() ? "" : ",") + b;
    EXPECT_EQ(last + " | " + joined, row.expected) << row.name;
  }
}

TEST(EvalEvaluate, FunctionCalls) {
  // Counts echo invocations so the test can check how many calls actually ran.
  std::atomic<int> calls = 0;
  FunctionTable table;
  // echo returns its arguments as a JSON array, so results show both their values and their order.
  table.emplace("echo", [&](std::vector<Json> args) -> SyncFunctionResult {
    ++calls;
    return Json(std::move(args));
  });
  // A failing function returns only its text; the evaluator adds the "Tool execution error
  // [fail]:" prefix.
  table.emplace("fail", [](std::vector<Json>) -> SyncFunctionResult { return std::unexpected("no stock"); });
  const ir::AgentIR ir = read_ir(kPlainIr);
  // evaluator resolves names through the table, while plain has none and rejects every call.
  const Evaluator evaluator = Evaluator::with_functions(ir, table);
  const Evaluator plain(ir);

  const std::vector<Case> cases = {
      {"arguments in order", R"({"x": "v"})", R"(["functionCall", "echo", [["varRef", "x"], ["literal", 2]]])", R"(["v",2])"},
      {"no arguments", "", R"(["functionCall", "echo", []])", "[]"},
      {"names match with case", "", R"(["functionCall", "Echo", []])", "error: Unknown function or tool: Echo"},
      {"error text wrapped", "", R"(["functionCall", "fail", [["literal", 1]]])",
       "error: Tool execution error [fail]: no stock"},
      {"nested calls run before an unknown name fails", "",
       R"(["functionCall", "missing", [["functionCall", "echo", []], ["functionCall", "echo", []]]])",
       "error: Unknown function or tool: missing"},
  };
  for (const Case& row : cases) EXPECT_EQ(evaluate_row(evaluator, row), row.expected) << row.name;
  // Four calls: one in "arguments in order", one in "no arguments" and two nested in the last row.
  // They run even though the outer name "missing" then fails. "Echo" and "fail" add none.
  EXPECT_EQ(calls.load(), 4);

  // Without a table every call fails, after its arguments were evaluated.
  EXPECT_EQ(evaluate_row(plain, {"", "", R"(["functionCall", "echo", [["varRef", "nope"]]])", ""}),
            "error: Variable not found: nope");
  // With a valid argument list, the plain evaluator still fails on the name.
  EXPECT_EQ(evaluate_row(plain, {"", "", R"(["functionCall", "echo", []])", ""}), "error: Unknown function or tool: echo");

  // Copies of a table share the callables.
  const Evaluator second = Evaluator::with_functions(ir, table);
  // A second evaluator built from the same table holds echo's callable itself, not a separate one.
  EXPECT_TRUE(second.functions().at("echo").shares_callable_with(evaluator.functions().at("echo")));
  // Distinct entries are told apart: echo's callable is not the one behind fail.
  EXPECT_FALSE(second.functions().at("echo").shares_callable_with(evaluator.functions().at("fail")));
}

// Raw fields are read again at every evaluation and the IR never changes.
TEST(EvalEvaluate, RawFieldsReadAtEveryUse) {
  const ir::AgentIR ir = read_ir(R"({"name": "a", "workflows": [{"flowName": "w", "returns": null,
      "body": [["template", [["literal", "n="], ["varRef", "n"]]]]}]})");
  // A reference into the IR's own workflow body, so any change made by evaluation would show in
  // its debug text.
  const ir::ExpressionIR& node = ir.workflows.at(0).body.at(0);
  const std::string before = ir::debug_text(node);
  const Evaluator evaluator(ir);
  Scope scope = make_scope(R"({"n": 1})");
  EXPECT_EQ(outcome(evaluator.evaluate(node, scope)), R"("n=1")");
  // Changing n alters the next result, because the raw template part is read and evaluated again
  // on every call.
  scope["n"] = 2;
  EXPECT_EQ(outcome(evaluator.evaluate(node, scope)), R"("n=2")");
  // Comparing debug text before and after confirms that two evaluations left the node unchanged.
  EXPECT_EQ(ir::debug_text(node), before);
}

// Hostile nesting ends in an error, never in a crash: a raw field deeper than the reader's limit,
// and a tree built in memory deeper than the evaluator's.
TEST(EvalEvaluate, DeepNestingIsAnError) {
  const ir::AgentIR ir = read_ir(kPlainIr);
  const Evaluator evaluator(ir);

  // A raw template part nested deeper than any IR text may be; only values built in memory get there.
  Json deep = parse(R"(["literal", 1])");
  // 200 wrapping "return" arrays go past the reader's recursion limit, so reading this raw part
  // fails.
  for (int i = 0; i < 200; ++i) deep = Json::array({"return", std::move(deep)});
  // Putting the JSON directly into a Template built in memory skips the reader that would reject
  // it when reading IR text.
  const ir::ExpressionIR holder{ir::expr::Template{{deep}}};
  Scope empty;
  EXPECT_EQ(outcome(evaluator.evaluate(holder, empty)),
            "error: Evaluation error: Expression parse error: recursion limit exceeded");

  ir::ExpressionIR tree{ir::expr::Literal{Json(1)}};
  // 1000 nested Expression nodes exceed the evaluator's 256-level limit.
  for (int i = 0; i < 1000; ++i) tree = ir::ExpressionIR{ir::expr::Expression{std::move(tree)}};
  Scope scope;
  EXPECT_EQ(outcome(evaluator.evaluate(tree, scope)),
            "error: Evaluation error: Expression nesting is deeper than 256 levels");
  // render_prompt_text applies the same depth limit as evaluate.
  EXPECT_EQ(outcome(evaluator.render_prompt_text(tree, scope)),
            "error: Evaluation error: Expression nesting is deeper than 256 levels");

  ir::ExpressionIR shallow{ir::expr::Literal{Json(1)}};
  // 200 levels stay under 256, so the wrapped literal evaluates normally to 1.
  for (int i = 0; i < 200; ++i) shallow = ir::ExpressionIR{ir::expr::Expression{std::move(shallow)}};
  EXPECT_EQ(outcome(evaluator.evaluate(shallow, scope)), "1");
}

TEST(EvalEvaluate, MarkersAreRecognised) {
  struct Row {
    Json value;
    bool transfer;
    bool helper;
  };
  // Only the values built by the marker makers are recognised. A flag of 1 instead of true does
  // not count, nor does a marker object inside an array, nor does the key's text on its own.
  const std::vector<Row> rows = {
      {make_transfer_marker("t", "m"), true, false},
      {make_helper_call_marker("h", Json::array()), false, true},
      {parse(R"({"__requires_async_transfer": 1})"), false, false},
      {parse(R"([{"__requires_async_transfer": true}])"), false, false},
      {parse(R"("__requires_async_helper_call")"), false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_transfer_marker(row.value), row.transfer) << json::compact(row.value);
    EXPECT_EQ(is_helper_call_marker(row.value), row.helper) << json::compact(row.value);
  }
}

}  // namespace
}  // namespace tolvane::eval
