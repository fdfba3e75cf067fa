#pragma once
// The branches of a parallel node, each evaluated on an operating-system thread of its own
// (tool calls in different branches thus run at the same time), with the values taken in body
// order. Every branch thread has ended before the node returns, whatever the outcome.
#include <functional>
#include <span>
#include <thread>

#include "eval/evaluator.h"
#include "eval/scope.h"
#include "ir/agent.h"
#include "ir/error.h"
#include "ir/expression.h"
#include "json/value.h"

namespace tolvane::eval {

// The array of the branches' values in body order. Each branch works on its own copies of the
// function table and of `scope`, so neither the caller nor the other branches see its
// declarations. The first branch in body order that fails gives the result: its error, or
// "Parallel workflow branch panicked" when it ended by an exception. A branch thread that cannot
// be started is an error as well; the branches already running are still waited for.
Result<Json> run_parallel(std::span<const ir::ExpressionIR> body, const Evaluator& caller,
                          const Scope& scope);

// One branch: a fresh evaluator over the IR with the table copy, evaluating the node in the
// scope copy.
Result<Json> parallel_branch(const ir::ExpressionIR& node, const ir::AgentIR& ir,
                             FunctionTable functions, Scope scope);

namespace detail {

// Starts a thread running the given work. The default is std::thread's constructor; a test
// gives one that fails, since starting a thread cannot otherwise be made to fail on demand.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

Result<Json> run_parallel_with(std::span<const ir::ExpressionIR> body, const Evaluator& caller,
                               const Scope& scope, const ThreadStarter& start);

}  // namespace detail

}  // namespace tolvane::eval
