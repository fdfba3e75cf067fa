#include "eval/raw_fields.h"

#include <string>
#include <string_view>

#include "base/try.h"

namespace tolvane::eval {
namespace {

constexpr std::string_view kConditionParseError = "Condition parse error: ";
// A raw expression field that is not an expression node has no message of its own in the
// system; it reads like the condition's and the prompt's.
constexpr std::string_view kExpressionParseError = "Expression parse error: ";

EngineError parse_error(std::string_view prefix, const json::Error& error) {
  return EngineError::Evaluation{std::string(prefix) + error.to_string()};
}

}  // namespace

Result<ir::ConditionIR> read_raw_condition(const Json& raw) {
  auto read = ir::ConditionIR::from_value(raw);
  if (!read) return std::unexpected(parse_error(kConditionParseError, read.error()));
  return std::move(*read);
}

Result<ir::ExpressionIR> read_raw_expression(const Json& raw) {
  auto read = ir::ExpressionIR::from_value(raw);
  if (!read) return std::unexpected(parse_error(kExpressionParseError, read.error()));
  return std::move(*read);
}

Result<std::vector<ir::ExpressionIR>> read_raw_expressions(std::span<const Json> raw) {
  std::vector<ir::ExpressionIR> nodes;
  nodes.reserve(raw.size());
  for (const Json& element : raw) nodes.push_back(TRY(read_raw_expression(element)));
  return nodes;
}

}  // namespace tolvane::eval
