// Prompt rendering: evaluation in which a read of the agent context becomes its context symbol
// and the key is recorded, so the engine can pass the values beside the prompt. Conditions are
// still evaluated, with the real context values.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/try.h"
#include "eval/choose_branch.h"
#include "eval/evaluator.h"
#include "eval/members.h"
#include "eval/raw_fields.h"
#include "eval/text.h"
#include "text/whitespace.h"

namespace tolvane::eval {
namespace {

namespace expr = ir::expr;

Json string_value(std::string_view text) { return Json(std::string(text)); }

class RenderNode {
 public:
  RenderNode(const Evaluator& evaluator, const ir::ExpressionIR& node, Scope& scope)
      : evaluator_(evaluator), node_(node), scope_(scope) {}

  // Kinds that render as they evaluate: literals, variables, index access, examples, calls,
  // parallel bodies and the kinds that always fail.
  template <class Kind>
  Result<Json> operator()(const Kind&) const {
    return evaluator_.evaluate(node_, scope_);
  }

  Result<Json> operator()(const expr::MemberAccess& n) const {
    if (is_context_variable(*n.object)) {
      if (!n.properties.empty()) evaluator_.record_prompt_context_key(n.properties.front());
      return context_symbol(n.properties);
    }
    return walk_properties(TRY(render(*n.object)), n.properties, kOwnerObject);
  }

  Result<Json> operator()(const expr::ContextRef& n) const {
    evaluator_.record_prompt_context_key(n.property);
    return context_symbol(std::span(&n.property, 1));
  }

  Result<Json> operator()(const expr::Parts& n) const {
    const std::string text = TRY(render_nodes(n.value));
    return string_value(text::trim(text));
  }

  Result<Json> operator()(const expr::Template& n) const {
    const std::vector<ir::ExpressionIR> nodes = TRY(read_raw_expressions(n.value));
    return Json(TRY(render_nodes(nodes)));
  }

  Result<Json> operator()(const expr::InlinePrompt& n) const {
    std::vector<Json> values;
    values.reserve(n.parts.size());
    for (const Json& raw : n.parts) {
      const ir::ExpressionIR part = TRY(read_raw_expression(raw));
      values.push_back(TRY(render(part)));
    }
    return join_inline_prompt(std::move(values));
  }

  // Only as many arguments as there are parameters are rendered, against the caller's scope;
  // the body renders against a copy holding the parameters, and only its texts count.
  Result<Json> operator()(const expr::PromptRef& n) const {
    Scope body_scope = scope_;
    const std::size_t bound = std::min(n.params.size(), n.args.size());
    for (std::size_t i = 0; i < bound; ++i) {
      body_scope.insert_or_assign(n.params[i], TRY(render(n.args[i])));
    }
    const std::vector<ir::ExpressionIR> body = TRY(read_raw_expressions(n.value));
    std::string text;
    for (const ir::ExpressionIR& element : body) {
      const Json value = TRY(evaluator_.render_prompt_text(element, body_scope));
      if (value.is_string()) text += value.get_ref<const std::string&>();
    }
    return string_value(text::trim(text));
  }

  Result<Json> operator()(const expr::Object& n) const {
    Json object = Json::object();
    for (const auto& [key, member] : n.value) object[key] = TRY(render(member));
    return object;
  }

  Result<Json> operator()(const expr::Array& n) const {
    Json array = Json::array();
    for (const ir::ExpressionIR& element : n.value) array.push_back(TRY(render(element)));
    return array;
  }

  Result<Json> operator()(const expr::InlineIf& n) const {
    const auto* chosen = TRY(choose_branch(evaluator_, n.condition, n.then, n.else_block, scope_));
    if (chosen->empty()) return nullptr;
    const std::string text = TRY(render_nodes(*chosen));
    return string_value(text::trim(text));
  }

  Result<Json> operator()(const expr::If& n) const {
    const auto* chosen = TRY(choose_branch(evaluator_, n.condition, n.then, n.else_block, scope_));
    Json last = nullptr;
    for (const ir::ExpressionIR& statement : *chosen) last = TRY(render(statement));
    return last;
  }

  // Unlike evaluation, a declaration in a prompt yields its value, so it shows in the text.
  Result<Json> operator()(const expr::VariableDeclaration& n) const {
    Json value = TRY(render(*n.value));
    scope_.insert_or_assign(n.name, value);
    return value;
  }

  Result<Json> operator()(const expr::Return& n) const { return render(*n.value); }
  Result<Json> operator()(const expr::Expression& n) const { return render(*n.value); }
  // A prompt hands nothing over: the target's value stands, and no marker is made.
  Result<Json> operator()(const expr::Transfer& n) const { return render(*n.target); }

  // The right text's leading white space goes, and a line feed takes its place; a right text
  // that opens with its own line break keeps it instead, so the operands never run together.
  Result<Json> operator()(const expr::BinaryOp& n) const {
    if (n.op != "+") return evaluator_.evaluate(node_, scope_);
    const std::string left = value_to_text(TRY(render(*n.left)));
    const std::string right = value_to_text(TRY(render(*n.right)));
    std::string joined(text::trim_end(left));
    if (starts_with_line_break(right)) {
      joined += right;
    } else {
      joined += '\n';
      joined += text::trim_start(right);
    }
    return Json(std::move(joined));
  }

 private:
  Result<Json> render(const ir::ExpressionIR& node) const { return evaluator_.render_prompt_text(node, scope_); }

  Result<std::string> render_nodes(const std::vector<ir::ExpressionIR>& nodes) const {
    std::vector<EvaluatedPart> parts;
    parts.reserve(nodes.size());
    for (const ir::ExpressionIR& node : nodes) parts.push_back({&node, TRY(render(node))});
    return render_parts(std::move(parts));
  }

  const Evaluator& evaluator_;
  const ir::ExpressionIR& node_;
  Scope& scope_;
};

}  // namespace

Result<Json> Evaluator::render_prompt_text(const ir::ExpressionIR& node, Scope& scope) const {
  const Nesting nesting = TRY(nest());
  return std::visit(RenderNode(*this, node, scope), node.node);
}

}  // namespace tolvane::eval
