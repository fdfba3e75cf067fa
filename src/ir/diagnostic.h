#pragma once
// The one-line diagnostic text of an expression node, with everything it holds: nested nodes,
// texts, lists and raw JSON values, as in
//   Assign { variable: "x", value: Literal { value: JsonValue(Number(1)) } }
// Texts are quoted and escaped so that the whole text stays on one line.
#include <cstddef>
#include <string>

#include "ir/expression.h"
#include "json/value.h"

namespace tolvane::ir {

// How deeply nested nodes and values are followed (the evaluator's limit); anything deeper is
// written as "<Expression nesting is deeper than 256 levels>".
inline constexpr std::size_t kMaxDebugNesting = 256;

// Each appends its text to `sink`.
void debug_fmt(const ExpressionIR& node, std::string& sink);
void debug_fmt(const ExamplePairIR& pair, std::string& sink);
// "JsonValue(" + the value's rendering + ")", as in JsonValue(Object {"a": Array [Null]}).
void debug_fmt_json_value(const Json& value, std::string& sink);

// The text of a node on its own.
std::string debug_text(const ExpressionIR& node);

}  // namespace tolvane::ir
