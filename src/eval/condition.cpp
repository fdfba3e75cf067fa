// Deciding conditions: the four condition kinds over the value rules of compare.h.
#include <string>
#include <string_view>
#include <variant>

#include "base/try.h"
#include "eval/choose_branch.h"
#include "eval/compare.h"
#include "eval/evaluator.h"
#include "eval/raw_fields.h"

namespace tolvane::eval {
namespace {

// These prefixes start evaluation error messages, and the unknown operator text is appended after
// them.
constexpr std::string_view kUnknownComparison = "Unknown comparison operator: ";
constexpr std::string_view kUnknownLogical = "Unknown logical operator: ";

EngineError operator_error(std::string_view prefix, std::string_view detail) {
  return EngineError::Evaluation{std::string(prefix) + std::string(detail)};
}

// Only "context" is consulted, never its alias "ctx": a key present with any value holds.
bool context_has_key(const Scope& scope, const std::string& property) {
  // A missing or non-object context gives false rather than an error, unlike the ContextRef
  // expression in evaluate.cpp, which fails.
  const auto context = scope.find("context");
  if (context == scope.end() || !context->second.is_object()) return false;
  // The key only has to be present, so a member whose value is null or false still counts as
  // holding.
  return context->second.contains(property);
}

Result<bool> compare(const Evaluator& evaluator, const ir::ComparisonIR& comparison, Scope& scope) {
  // Both sides are evaluated before the operator is checked. An unknown operator therefore still
  // runs both sides, and an error from either side is reported instead of the operator error.
  const Json left = TRY(evaluator.evaluate(comparison.left, scope));
  const Json right = TRY(evaluator.evaluate(comparison.right, scope));
  // Equality and inequality are strict, so they do not use the numeric reading that the ordering
  // operators apply to strings.
  if (comparison.op == "==") return json_values_equal(left, right);
  if (comparison.op == "!=") return !json_values_equal(left, right);
  if (const auto ordering = ordering_from_text(comparison.op)) {
    return compare_ordered(left, *ordering, right);
  }
  return std::unexpected(operator_error(kUnknownComparison, comparison.op));
}

Result<bool> combine(const Evaluator& evaluator, const ir::cond::Logical& logical, Scope& scope) {
  // The left side is always evaluated first, so with an unknown operator its errors or scope
  // changes still happen before the operator error.
  const bool left = TRY(evaluator.evaluate_condition(*logical.left, scope));
  if (logical.op == "&&") {
    // This short-circuits: when the left side is false, the right side is never evaluated, and any
    // errors or declarations in it do not happen.
    if (!left) return false;
    return evaluator.evaluate_condition(*logical.right, scope);
  }
  if (logical.op == "||") {
    // The same short-circuit applies to "||" when the left side already holds.
    if (left) return true;
    return evaluator.evaluate_condition(*logical.right, scope);
  }
  return std::unexpected(operator_error(kUnknownLogical, logical.op));
}

}  // namespace

Result<bool> Evaluator::evaluate_condition(const ir::ConditionIR& condition, Scope& scope) const {
  // The guard is held for the whole decision, including every nested evaluate call. If nest()
  // fails, no part of the condition runs.
  const Nesting nesting = TRY(nest());
  struct Visitor {
    const Evaluator& evaluator;
    Scope& scope;
    Result<bool> operator()(const ir::ComparisonIR& comparison) const {
      return compare(evaluator, comparison, scope);
    }
    Result<bool> operator()(const ir::cond::Boolean& boolean) const {
      // Any expression can act as a condition through the truthiness rules of compare.cpp.
      return is_truthy(TRY(evaluator.evaluate(boolean.value, scope)));
    }
    Result<bool> operator()(const ir::cond::ContextRef& ref) const {
      return context_has_key(scope, ref.property);
    }
    Result<bool> operator()(const ir::cond::Logical& logical) const {
      return combine(evaluator, logical, scope);
    }
  };
  // The scope is shared by reference, so variable declarations made while deciding the condition
  // remain after it.
  return std::visit(Visitor{*this, scope}, condition.node);
}

Result<const std::vector<ir::ExpressionIR>*> choose_branch(const Evaluator& evaluator,
                                                           const Json& raw_condition,
                                                           const std::vector<ir::ExpressionIR>& then,
                                                           const std::vector<ir::ExpressionIR>& else_block,
                                                           Scope& scope) {
  // The raw condition is read again on each call. A read failure returns before the evaluator
  // runs, so neither branch is chosen.
  const ir::ConditionIR condition = TRY(read_raw_condition(raw_condition));
  const bool holds = TRY(evaluator.evaluate_condition(condition, scope));
  // The pointer refers to one of the caller's vectors and stays valid only as long as the node
  // that owns them.
  return holds ? &then : &else_block;
}

}  // namespace tolvane::eval
