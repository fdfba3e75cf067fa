/*
 * Runs each statement of a parallel body on a thread started through a replaceable starter, then
 * joins every started thread before it reads any outcome. Each thread writes only its own slot of
 * an outcome vector sized up front, so no lock is needed. A branch that throws leaves its slot
 * empty. Results are read in body order, and the first empty or failed slot decides the result
 * before any start failure is reported.
 */
#include "eval/parallel.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::eval {
namespace {

constexpr std::string_view kBranchPanicked = "Parallel workflow branch panicked";
constexpr std::string_view kBranchNotStarted = "Parallel workflow branch could not be started: ";

// What one branch thread left behind. Empty when the branch ended by an exception.
using Outcome = std::optional<Result<Json>>;

// Constructing a std::thread reports failure by throwing, and run_parallel_with turns that into
// the start-failure message.
std::thread start_os_thread(std::function<void()> work) { return std::thread(std::move(work)); }

}  // namespace

Result<Json> parallel_branch(const ir::ExpressionIR& node, const ir::AgentIR& ir,
                             FunctionTable functions, Scope scope) {
  const Evaluator evaluator = Evaluator::with_functions(ir, std::move(functions));
  return evaluator.evaluate(node, scope);
}

Result<Json> run_parallel(std::span<const ir::ExpressionIR> body, const Evaluator& caller,
                          const Scope& scope) {
  return detail::run_parallel_with(body, caller, scope, start_os_thread);
}

namespace detail {

Result<Json> run_parallel_with(std::span<const ir::ExpressionIR> body, const Evaluator& caller,
                               const Scope& scope, const ThreadStarter& start) {
  // Every thread gets a plain reference to its node, to the IR and to its outcome slot: all of
  // them outlive the threads, which are joined below before anything is returned.
  std::vector<Outcome> outcomes(body.size());
  std::vector<std::thread> threads;
  threads.reserve(body.size());
  std::optional<std::string> start_failure;
  for (std::size_t i = 0; i < body.size(); ++i) {
    try {
      std::function<void()> work = [&node = body[i], &ir = caller.ir(), &outcome = outcomes[i],
                                    functions = caller.functions(), branch_scope = scope]() mutable {
        try {
          outcome = parallel_branch(node, ir, std::move(functions), std::move(branch_scope));
        } catch (...) {
          outcome.reset();
        }
      };
      threads.push_back(start(std::move(work)));
    } catch (const std::exception& failure) {
      start_failure = failure.what();
      break;
    } catch (...) {
      start_failure = "unknown failure";
      break;
    }
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }

  Json values = Json::array();
  // Stopping at threads.size() skips the slots of branches that never started; those slots stay
  // empty and would otherwise read as panicked.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    Outcome& outcome = outcomes[i];
    if (!outcome) return std::unexpected(EngineError::Evaluation{std::string(kBranchPanicked)});
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    values.push_back(std::move(**outcome));
  }
  // Reached only when every started branch succeeded. For example, with four statements and a
  // failure starting the third, the first two branches run to completion and their values are
  // discarded.
  if (start_failure) {
    return std::unexpected(EngineError::Evaluation{std::string(kBranchNotStarted) + *start_failure});
  }
  return values;
}

}  // namespace detail

}  // namespace tolvane::eval
