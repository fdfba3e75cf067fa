#pragma once
// The branch of an "inlineIf" or "if" node: its raw condition read afresh and decided.
#include <vector>

#include "eval/evaluator.h"
#include "eval/scope.h"
#include "ir/error.h"
#include "ir/expression.h"
#include "json/value.h"

namespace tolvane::eval {

// `then` when the condition holds, `else_block` otherwise. A condition that does not read gives
// "Condition parse error: ..." and nothing of the node runs.
Result<const std::vector<ir::ExpressionIR>*> choose_branch(const Evaluator& evaluator,
                                                           const Json& raw_condition,
                                                           const std::vector<ir::ExpressionIR>& then,
                                                           const std::vector<ir::ExpressionIR>& else_block,
                                                           Scope& scope);

}  // namespace tolvane::eval
