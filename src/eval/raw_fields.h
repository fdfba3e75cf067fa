#pragma once
// Raw IR fields read into nodes at the moment they are used: template parts, inline prompt
// parts, prompt bodies, conditions and provider configurations. Each read works on a copy of
// the raw value, so the IR never changes, and the node read is dropped by the step that used
// it; nothing is cached.
#include <span>
#include <vector>

#include "ir/condition.h"
#include "ir/error.h"
#include "ir/expression.h"
#include "json/value.h"

namespace tolvane::eval {

// A raw condition, or Evaluation "Condition parse error: {reader's message}".
Result<ir::ConditionIR> read_raw_condition(const Json& raw);

// A raw expression, or Evaluation "Expression parse error: {reader's message}".
Result<ir::ExpressionIR> read_raw_expression(const Json& raw);

// Every element, in order, all read before any is used; the first failure is the result.
Result<std::vector<ir::ExpressionIR>> read_raw_expressions(std::span<const Json> raw);

}  // namespace tolvane::eval
