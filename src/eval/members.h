#pragma once
// Member lookup along a property path, shared by evaluation and prompt rendering.
#include <span>
#include <string>
#include <string_view>

#include "ir/error.h"
#include "ir/expression.h"
#include "json/value.h"

namespace tolvane::eval {

inline constexpr std::string_view kOwnerObject = "object";
inline constexpr std::string_view kOwnerContext = "context";
inline constexpr std::string_view kOwnerNonObject = "non-object value";

// Whether a member access reads the agent context: its object is the variable "ctx" or
// "context".
bool is_context_variable(const ir::ExpressionIR& node);

// Follows `properties` from `value`. A missing member is PropertyNotFound with `owner`; a step
// from something that is not an object is PropertyNotFound with "non-object value".
Result<Json> walk_properties(Json value, std::span<const std::string> properties, std::string_view owner);

}  // namespace tolvane::eval
