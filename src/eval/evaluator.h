#pragma once
// The interpreter of the IR's expression trees: workflow bodies statement by statement, the
// system prompt's prompt expression (with context symbols in place of context values) and model
// configurations. An evaluator is made for one job and dropped afterwards; everything that
// changes while an expression runs lives in the caller's Scope, except the set of context keys
// that prompt rendering replaced by symbols.
//
// An evaluator is used by one thread at a time. A parallel node gives each of its branches an
// evaluator of its own on a thread of its own.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/scope.h"
#include "ir/agent.h"
#include "ir/condition.h"
#include "ir/error.h"
#include "ir/expression.h"
#include "ir/model_config.h"
#include "json/value.h"

namespace tolvane::eval {

// How deeply evaluations may nest (nodes inside nodes, conditions inside conditions) before
// evaluation stops with an error instead of exhausting the stack. Trees read from IR text are
// far shallower; only trees built some other way can reach it.
inline constexpr std::size_t kMaxNestingDepth = 256;

class Evaluator {
 public:
  // No functions: every FunctionCall fails with "Unknown function or tool".
  explicit Evaluator(const ir::AgentIR& ir);
  Evaluator(const ir::AgentIR& ir, FunctionTable functions);
  static Evaluator with_functions(const ir::AgentIR& ir, FunctionTable functions) {
    return Evaluator(ir, std::move(functions));
  }

  // The value of one node. Only VariableDeclaration nodes (also inside If branches) change the
  // scope; prompt references and parallel branches work on copies of it. The first error ends
  // the evaluation, and what ran before it stays done.
  Result<Json> evaluate(const ir::ExpressionIR& node, Scope& scope) const;

  // Whether a condition holds; its operands are evaluated (never rendered) in `scope`.
  Result<bool> evaluate_condition(const ir::ConditionIR& condition, Scope& scope) const;

  // Like evaluate, but a read of the agent context becomes its context symbol ("@@user_name")
  // and the context key is recorded.
  Result<Json> render_prompt_text(const ir::ExpressionIR& node, Scope& scope) const;

  // {"provider", "url", "modelName", "config"} ("id" after "provider" for a custom provider),
  // or {"ref"} for a model reference. "config" only when the provider has one.
  Result<Json> evaluate_model_config(const ir::ModelProviderIR& provider, Scope& scope) const;
  // The same for a configuration record's chat model.
  Result<Json> evaluate_model_config_entry(const ir::ModelConfigIR& config, Scope& scope) const;
  // A configuration evaluated again after an unknown variable: variable references that stand as
  // the configuration itself, an entry or an element give their own names as text.
  Result<Json> evaluate_config_value(const ir::ExpressionIR& node, Scope& scope) const;

  // The context keys that prompt rendering replaced by symbols, in ascending byte order.
  void record_prompt_context_key(std::string_view key) const;
  void clear_context_tracking() const;
  std::vector<std::string> prompt_context_keys() const;

  const ir::AgentIR& ir() const { return *ir_; }
  const FunctionTable& functions() const { return functions_; }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nesting {
   public:
    explicit Nesting(const Evaluator& owner) : owner_(&owner) { ++owner.depth_; }
    Nesting(Nesting&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    Nesting& operator=(Nesting&&) = delete;
    ~Nesting() {
      if (owner_ != nullptr) --owner_->depth_;
    }

   private:
    const Evaluator* owner_;
  };
  Result<Nesting> nest() const;

  const ir::AgentIR* ir_;
  FunctionTable functions_;
  mutable std::set<std::string> prompt_context_keys_;
  mutable std::size_t depth_ = 0;
};

}  // namespace tolvane::eval
