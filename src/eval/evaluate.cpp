// Evaluation of expression nodes, kind by kind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/try.h"
#include "eval/choose_branch.h"
#include "eval/evaluator.h"
#include "eval/markers.h"
#include "eval/members.h"
#include "eval/parallel.h"
#include "eval/raw_fields.h"
#include "eval/text.h"
#include "ir/diagnostic.h"
#include "ir/schema_text.h"
#include "json/write.h"
#include "text/whitespace.h"

namespace tolvane::eval {
namespace {

namespace expr = ir::expr;

constexpr std::string_view kInvalidIndex = "Invalid index access";
constexpr std::string_view kNoContext = "Context object not found in scope";
constexpr std::string_view kUnknownSchemaPath = "Unknown schema path: ";
constexpr std::string_view kUnsupportedNode = "Unsupported expression evaluator node: ";
// examples_text starts with this heading, so the examples block always begins with two line
// breaks.
constexpr std::string_view kExampleHeading = "\n\n# Example\n";
// This is the text returned for the output schema when the agent declares no output.
constexpr std::string_view kEmptySchema = "{}";

EngineError evaluation_error(std::string message) { return EngineError::Evaluation{std::move(message)}; }

// Only non-negative integers are accepted: 2 gives 2, while -1 and 1.0 give nullopt.
std::optional<std::uint64_t> array_index(const Json& index) {
  if (index.is_number_unsigned()) return index.get<std::uint64_t>();
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(index.get<std::int64_t>());
  }
  return std::nullopt;  // negative, floating point (even 1.0), or not a number
}

Json text_value(std::string_view text) { return Json(std::string(text)); }

// The text of a "+" operand: a string's own text, anything else its compact JSON.
std::string operand_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json::compact(value);
}

// Worked example: pairs (a, b) and (c, d) give "\n\n# Example\nUser: a\nAssistant: b\n\nUser:
// c\nAssistant: d\n\n". An empty list gives the heading followed by one line break.
std::string examples_text(const std::vector<ir::ExamplePairIR>& examples) {
  std::string out(kExampleHeading);
  for (std::size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) out += '\n';
    out += "User: " + examples[i].user + "\nAssistant: " + examples[i].assistant + "\n";
  }
  out += '\n';
  return out;
}

Result<Json> schema_text(const ir::AgentIR& ir, const std::string& path) {
  // A missing type table, input or context is passed on as null, and render_schema_text decides
  // how to show it.
  const ir::TypeTable* types = ir.types ? &*ir.types : nullptr;
  if (path == "input") return ir::render_schema_text(ir.input ? &*ir.input : nullptr, types);
  if (path == "context") return ir::render_schema_text(ir.context ? &*ir.context : nullptr, types);
  if (path == "output") {
    if (!ir.output) return text_value(kEmptySchema);
    return ir::render_output_schema_text(*ir.output, types);
  }
  // Only "input", "context" and "output" are known paths.
  return std::unexpected(evaluation_error(std::string(kUnknownSchemaPath) + path));
}

// A visitor for a single evaluate call. It holds references to the evaluator, the node and the
// scope, so declarations made by nodes change the caller's scope.
class EvaluateNode {
 public:
  EvaluateNode(const Evaluator& evaluator, const ir::ExpressionIR& node, Scope& scope)
      : evaluator_(evaluator), node_(node), scope_(scope) {}

  Result<Json> operator()(const expr::Literal& n) const { return n.value; }

  Result<Json> operator()(const expr::VarRef& n) const {
    const auto found = scope_.find(n.value);
    // An unknown variable is an error, not null.
    if (found == scope_.end()) return std::unexpected(EngineError::VariableNotFound{n.value});
    return found->second;
  }

  Result<Json> operator()(const expr::MemberAccess& n) const {
    // owner only names the container in the error for a missing property; it becomes the context
    // label when the object is the variable ctx or context.
    const std::string_view owner = is_context_variable(*n.object) ? kOwnerContext : kOwnerObject;
    return walk_properties(TRY(evaluate(*n.object)), n.properties, owner);
  }

  Result<Json> operator()(const expr::IndexAccess& n) const {
    const auto found = scope_.find(n.object);
    if (found == scope_.end()) return std::unexpected(EngineError::VariableNotFound{n.object});
    Json array = found->second;  // a copy: evaluating the index may change the scope
    const Json index = TRY(evaluate(*n.index));
    const auto position = array_index(index);
    // A non-array, an unusable index and an out-of-bounds position all give the same error. For
    // example, index 3 into a three-element array fails.
    if (!array.is_array() || !position || *position >= array.size()) {
      return std::unexpected(evaluation_error(std::string(kInvalidIndex)));
    }
    // Moving out of the local copy leaves the scope's array untouched.
    return std::move(array[static_cast<std::size_t>(*position)]);
  }

  Result<Json> operator()(const expr::Parts& n) const {
    const std::string text = TRY(render_nodes(n.value));
    // Parts are trimmed at both ends, but a Template's text below is not.
    return text_value(text::trim(text));
  }

  Result<Json> operator()(const expr::Template& n) const {
    // A template's raw nodes are read again each time it is evaluated, and a read error stops it
    // before anything is evaluated.
    const std::vector<ir::ExpressionIR> nodes = TRY(read_raw_expressions(n.value));
    return Json(TRY(render_nodes(nodes)));
  }

  Result<Json> operator()(const expr::Object& n) const {
    Json object = Json::object();
    // The first failing member aborts the whole object, and the partly built object is discarded.
    for (const auto& [key, member] : n.value) object[key] = TRY(evaluate(member));
    return object;
  }

  Result<Json> operator()(const expr::Array& n) const {
    Json array = Json::array();
    for (const ir::ExpressionIR& element : n.value) array.push_back(TRY(evaluate(element)));
    return array;
  }

  Result<Json> operator()(const expr::InlinePrompt& n) const {
    std::vector<Json> values;
    values.reserve(n.parts.size());
    for (const Json& raw : n.parts) {
      // Each part is read and then evaluated in turn, so a read error in a later part comes after
      // earlier parts have already run.
      const ir::ExpressionIR part = TRY(read_raw_expression(raw));
      values.push_back(TRY(evaluate(part)));
    }
    return join_inline_prompt(std::move(values));
  }

  Result<Json> operator()(const expr::PromptRef& n) const {
    // The arguments are evaluated in the caller's scope. The body runs in a copy of that scope, so
    // parameters and declarations inside the prompt do not leak back.
    std::vector<Json> args = TRY(evaluate_list(n.args));
    Scope body_scope = scope_;
    // Extra arguments are ignored. A parameter with no argument keeps whatever the copied scope
    // holds for that name: with params (a, b) and args (1), a becomes 1 and b comes from the outer
    // scope, if it is there.
    for (std::size_t i = 0; i < n.params.size() && i < args.size(); ++i) {
      body_scope.insert_or_assign(n.params[i], std::move(args[i]));
    }
    std::string text;
    for (const Json& raw : n.value) {
      const ir::ExpressionIR element = TRY(read_raw_expression(raw));
      // The values of the elements are joined with no separator and trimmed only once, at the end.
      text += value_to_text(TRY(evaluator_.evaluate(element, body_scope)));
    }
    return text_value(text::trim(text));
  }

  Result<Json> operator()(const expr::PromptExamples& n) const { return examples_text(n.examples); }

  Result<Json> operator()(const expr::SchemaDirective& n) const {
    return schema_text(evaluator_.ir(), n.path);
  }

  Result<Json> operator()(const expr::InlineIf& n) const {
    const auto* chosen = TRY(choose_branch(evaluator_, n.condition, n.then, n.else_block, scope_));
    // An empty branch yields null rather than an empty string.
    if (chosen->empty()) return nullptr;
    const std::string text = TRY(render_nodes(*chosen));
    return text_value(text::trim(text));
  }

  Result<Json> operator()(const expr::If& n) const {
    const auto* chosen = TRY(choose_branch(evaluator_, n.condition, n.then, n.else_block, scope_));
    // The result is the value of the last statement, or null for an empty branch. Statements share
    // the caller's scope, so declarations made inside the branch remain afterwards.
    Json last = nullptr;
    for (const ir::ExpressionIR& statement : *chosen) last = TRY(evaluate(statement));
    return last;
  }

  Result<Json> operator()(const expr::Return& n) const { return evaluate(*n.value); }
  Result<Json> operator()(const expr::Expression& n) const { return evaluate(*n.value); }

  Result<Json> operator()(const expr::VariableDeclaration& n) const {
    Json value = TRY(evaluate(*n.value));
    // Declaring a name that already exists overwrites its value; the declaration itself evaluates
    // to null.
    scope_.insert_or_assign(n.name, std::move(value));
    return nullptr;
  }

  Result<Json> operator()(const expr::Assign&) const { return unsupported(); }
  Result<Json> operator()(const expr::PromptCall&) const { return unsupported(); }

  Result<Json> operator()(const expr::Parallel& n) const { return run_parallel(n.body, evaluator_, scope_); }

  Result<Json> operator()(const expr::Transfer& n) const {
    const Json target = TRY(evaluate(*n.target));
    // A target that is not a string is passed on as an empty name.
    return make_transfer_marker(target.is_string() ? target.get<std::string>() : std::string(), n.mode);
  }

  Result<Json> operator()(const expr::FunctionCall& n) const {
    // The arguments are evaluated before the function is looked up, so an unknown function still
    // runs its arguments first.
    std::vector<Json> args = TRY(evaluate_list(n.args));
    const auto found = evaluator_.functions().find(n.value);
    if (found == evaluator_.functions().end()) {
      return std::unexpected(EngineError::UnknownFunction{n.value});
    }
    SyncFunctionResult result = found->second(std::move(args));
    // The function's own error is kept and paired with the function's name.
    if (!result) return std::unexpected(EngineError::ToolExecution{n.value, std::move(result.error())});
    return std::move(*result);
  }

  Result<Json> operator()(const expr::HelperCall& n) const {
    std::vector<Json> args = TRY(evaluate_list(n.args));
    // The first helper with a matching name wins. Its call is not run here; it becomes a marker
    // that carries the evaluated arguments as an array.
    for (const ir::HelperIR& helper : evaluator_.ir().helpers) {
      if (helper.name == n.value) {
        Json array = Json::array();
        for (Json& arg : args) array.push_back(std::move(arg));
        return make_helper_call_marker(n.value, std::move(array));
      }
    }
    return std::unexpected(EngineError::UnknownHelper{n.value});
  }

  Result<Json> operator()(const expr::ContextRef& n) const {
    const auto context = scope_.find("context");
    if (context == scope_.end() || !context->second.is_object()) {
      // Unlike a condition's ContextRef, which simply reads false, this is an error; only the name
      // "context" is looked up.
      return std::unexpected(evaluation_error(std::string(kNoContext)));
    }
    const auto member = context->second.find(n.property);
    if (member == context->second.end()) {
      return std::unexpected(EngineError::PropertyNotFound{n.property, std::string(kOwnerContext)});
    }
    return *member;
  }

  Result<Json> operator()(const expr::BinaryOp& n) const {
    // Both operands are evaluated before the operator is checked, so any operator other than "+"
    // still runs both sides.
    const Json left = TRY(evaluate(*n.left));
    const Json right = TRY(evaluate(*n.right));
    if (n.op != "+") return std::unexpected(EngineError::UnsupportedOperator{n.op});
    const std::string right_text = operand_text(right);
    // Trailing blanks on the left are dropped, and a line break is added unless the right side
    // already starts with one. For example, "Hello  " + "world" gives "Hello\nworld", and "a" + 5
    // gives "a\n5".
    std::string joined(text::trim_end(operand_text(left)));
    if (!starts_with_line_break(right_text)) joined += '\n';
    joined += right_text;
    return Json(std::move(joined));
  }

 private:
  // Every nested evaluation goes back through the evaluator, so each one takes its own nesting
  // guard.
  Result<Json> evaluate(const ir::ExpressionIR& node) const { return evaluator_.evaluate(node, scope_); }

  Result<std::vector<Json>> evaluate_list(const std::vector<ir::ExpressionIR>& nodes) const {
    std::vector<Json> values;
    values.reserve(nodes.size());
    // The first failure stops the list, and later nodes are never evaluated.
    for (const ir::ExpressionIR& node : nodes) values.push_back(TRY(evaluate(node)));
    return values;
  }

  // The nodes evaluated in order and joined as template parts.
  Result<std::string> render_nodes(const std::vector<ir::ExpressionIR>& nodes) const {
    std::vector<EvaluatedPart> parts;
    parts.reserve(nodes.size());
    // Each part keeps a pointer to its node, so the nodes must outlive the call to render_parts.
    for (const ir::ExpressionIR& node : nodes) parts.push_back({&node, TRY(evaluate(node))});
    return render_parts(std::move(parts));
  }

  Result<Json> unsupported() const {
    // The message includes the debug text of the node being visited, which is why the visitor
    // keeps node_.
    return std::unexpected(evaluation_error(std::string(kUnsupportedNode) + ir::debug_text(node_)));
  }

  const Evaluator& evaluator_;
  const ir::ExpressionIR& node_;
  Scope& scope_;
};

}  // namespace

// Only a plain variable reference counts; a member access on ctx is not itself a context variable.
bool is_context_variable(const ir::ExpressionIR& node) {
  const auto* ref = std::get_if<expr::VarRef>(&node.node);
  return ref != nullptr && (ref->value == "ctx" || ref->value == "context");
}

// With no properties, the value comes back unchanged. Each step needs an object: walking
// {"a":{"b":1}} by a, b, c reaches 1 at c and reports c with the non-object owner. A missing key
// reports the caller's owner instead.
Result<Json> walk_properties(Json value, std::span<const std::string> properties, std::string_view owner) {
  for (const std::string& property : properties) {
    if (!value.is_object()) {
      return std::unexpected(EngineError::PropertyNotFound{property, std::string(kOwnerNonObject)});
    }
    const auto member = value.find(property);
    if (member == value.end()) return std::unexpected(EngineError::PropertyNotFound{property, std::string(owner)});
    // The member is moved out into a temporary first, because it lives inside value; assigning it
    // to value directly would read from storage that the assignment is overwriting.
    Json next = std::move(*member);
    value = std::move(next);
  }
  return value;
}

Result<Json> Evaluator::evaluate(const ir::ExpressionIR& node, Scope& scope) const {
  // If nest() fails, the node is never visited. The guard is held while every nested evaluation
  // through the helpers above runs.
  const Nesting nesting = TRY(nest());
  return std::visit(EvaluateNode(*this, node, scope), node.node);
}

}  // namespace tolvane::eval
