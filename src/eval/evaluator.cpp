/*
 * Holds an evaluator's fixed inputs, the IR it reads and its function table, and the two pieces of
 * state its const methods change through mutable members: a nesting counter and the sorted set of
 * context keys recorded during prompt rendering.
 */
#include "eval/evaluator.h"

#include <string>
#include <utility>

#include "ir/diagnostic.h"

namespace tolvane::eval {
namespace {

constexpr std::string_view kTooDeep = "Expression nesting is deeper than 256 levels";
static_assert(kMaxNestingDepth == 256, "keep the message in step with the limit");
static_assert(kMaxNestingDepth == ir::kMaxDebugNesting, "node texts follow as deep as evaluation");

}  // namespace

Evaluator::Evaluator(const ir::AgentIR& ir) : ir_(&ir) {}

Evaluator::Evaluator(const ir::AgentIR& ir, FunctionTable functions)
    : ir_(&ir), functions_(std::move(functions)) {}

Result<Evaluator::Nesting> Evaluator::nest() const {
  // With 256 levels already open the next call fails; otherwise the returned Nesting raises depth_
  // and lowers it again when it is destroyed.
  if (depth_ >= kMaxNestingDepth) return std::unexpected(EngineError::Evaluation{std::string(kTooDeep)});
  return Nesting(*this);
}

void Evaluator::record_prompt_context_key(std::string_view key) const {
  prompt_context_keys_.emplace(key);
}

void Evaluator::clear_context_tracking() const { prompt_context_keys_.clear(); }

std::vector<std::string> Evaluator::prompt_context_keys() const {
  return {prompt_context_keys_.begin(), prompt_context_keys_.end()};
}

}  // namespace tolvane::eval
