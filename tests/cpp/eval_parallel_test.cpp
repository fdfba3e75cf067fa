/*
 * Tests the "parallel" expression node. Each case joins branch expressions into one body and
 * evaluates it with a fresh Tools table. It then checks the outcome text, how many tool calls
 * returned, and that the caller's scope still holds only its one seeded entry. The tools sleep,
 * fail, throw or wait for each other, so branches finish in another order than the body's. A
 * second test calls detail::run_parallel_with directly with a thread starter that throws on every
 * start after the first. It checks that the start error is reported and that the branch already
 * running is waited for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eval/evaluator.h"
#include "eval/parallel.h"
#include "ir/agent.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::eval {
namespace {

const ir::AgentIR& plain_ir() {
  // Parsed once on first use and shared by every case; the result is dereferenced unchecked, so
  // this text must read.
  static const ir::AgentIR ir = *ir::AgentIR::from_json_text(R"({"name": "agent"})");
  return ir;
}

// Failures are reported through EXPECT so the remaining cases still run; an unreadable text yields
// a default ExpressionIR.
ir::ExpressionIR node(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = ir::ExpressionIR::from_value(value ? *value : Json());
  EXPECT_TRUE(read.has_value()) << text;
  return read ? std::move(*read) : ir::ExpressionIR{};
}

// Folds success and error into one string, so a single EXPECT_EQ covers both kinds of outcome.
std::string outcome(const Result<Json>& result) {
  return result ? json::compact(*result) : "error: " + result.error().message();
}

// The functions branches call. "sleep" and "fail" take a duration in milliseconds: the
// behaviour under test is what happens when branches finish in another order than the body's.
// Every call that returns counts in `finished`.
struct Tools {
  // Atomic because branches increment it from their own threads.
  std::atomic<int> finished = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  // Counts callers inside "meet"; guarded by `mutex` and read by the wait predicate.
  int waiting = 0;

  static void sleep_ms(const std::vector<Json>& args) {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
  }

  FunctionTable table() {
    FunctionTable functions;
    functions.emplace("sleep", [this](std::vector<Json> args) -> SyncFunctionResult {
      sleep_ms(args);
      // Counted only after the sleep returns, so `finished` tells which calls completed before the
      // parallel node returned.
      ++finished;
      return args.at(0);
    });
    functions.emplace("fail", [this](std::vector<Json> args) -> SyncFunctionResult {
      sleep_ms(args);
      ++finished;
      // A failing call counts too, which shows that a failure does not stop the node from waiting
      // for its other branches.
      return std::unexpected("failed after " + json::compact(args.at(0)));
    });
    // Never increments `finished`; in the "panic" cases only the other branch is counted.
    functions.emplace("throw", [](std::vector<Json>) -> SyncFunctionResult { throw std::runtime_error("boom"); });
    // Returns only once three callers are inside it at the same time.
    functions.emplace("meet", [this](std::vector<Json>) -> SyncFunctionResult {
      std::unique_lock lock(mutex);
      ++waiting;
      arrived.notify_all();
      // The predicate makes each caller block until three are inside. If the branches ran one
      // after another, the first caller would wait alone and get an error after ten seconds
      // instead of hanging.
      if (!arrived.wait_for(lock, std::chrono::seconds(10), [this] { return waiting >= 3; })) {
        return std::unexpected("branches did not run at the same time");
      }
      return Json("met");
    });
    return functions;
  }
};

// For example, call("sleep", 60) gives ["functionCall", "sleep", [["literal", 60]]].
std::string call(std::string_view name, int arg) {
  return R"(["functionCall", ")" + std::string(name) + R"(", [["literal", )" + std::to_string(arg) + "]]]";
}

TEST(EvalParallel, OutcomesInBodyOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> branches;
    std::string expected;
    int finished;  // calls that completed before the node returned
  };
  // In "the earlier failure in body order wins", fail(0) finishes first, yet the error of fail(40)
  // is returned and all three calls count. In "declarations stay in their branch", only the sleep
  // counts, because "z" declared in branch one is not visible in branch two.
  const std::vector<Case> cases = {
      {"empty body", {}, "[]", 0},
      {"literals", {R"(["literal", 1])", R"(["literal", "b"])", R"(["literal", null])"}, R"([1,"b",null])", 0},
      {"slow branches first", {call("sleep", 60), call("sleep", 1), call("sleep", 30)}, "[60,1,30]", 3},
      {"the earlier failure in body order wins",
       {call("sleep", 1), call("fail", 40), call("fail", 0)}, "error: Tool execution error [fail]: failed after 40", 3},
      {"a failure at once still waits for the others",
       {call("fail", 0), call("sleep", 50), call("sleep", 20)}, "error: Tool execution error [fail]: failed after 0", 3},
      {"an exception is a panic", {call("sleep", 1), call("throw", 0)},
       "error: Evaluation error: Parallel workflow branch panicked", 1},
      {"an earlier error beats a later panic", {call("fail", 30), call("throw", 0)},
       "error: Tool execution error [fail]: failed after 30", 1},
      {"declarations stay in their branch",
       {R"(["variableDeclaration", "z", ["literal", 1]])", R"(["parts", [)" + call("sleep", 30) + R"(, ["varRef", "z"]]])"},
       "error: Variable not found: z", 1},
      {"branches run at the same time", {call("meet", 0), call("meet", 0), call("meet", 0)},
       R"(["met","met","met"])", 0},
  };
  // A new Tools per row resets `finished` and `waiting` to zero.
  for (const Case& row : cases) {
    Tools tools;
    const Evaluator evaluator = Evaluator::with_functions(plain_ir(), tools.table());
    std::string body;
    for (const std::string& branch : row.branches) body += (body.empty() ? "" : ", ") + branch;
    Scope scope;
    // A size of one afterwards shows that no branch declaration leaked into the caller's scope.
    scope["outer"] = 1;
    EXPECT_EQ(outcome(evaluator.evaluate(node(R"(["parallel", [)" + body + "]]"), scope)), row.expected) << row.name;
    EXPECT_EQ(tools.finished.load(), row.finished) << row.name;
    EXPECT_EQ(scope.size(), 1u) << row.name;
  }
}

// A branch thread that cannot be started is an error, and the branches already running are
// waited for; an earlier branch's error still comes first.
TEST(EvalParallel, ThreadThatCannotStart) {
  struct Case {
    std::string name;
    std::vector<std::string> branches;
    std::string expected;
    int finished;
  };
  const std::vector<Case> cases = {
      {"second start fails", {call("sleep", 30), call("sleep", 0), call("sleep", 0)},
       "error: Evaluation error: Parallel workflow branch could not be started: Resource temporarily unavailable", 1},
      {"first branch failed", {call("fail", 30), call("sleep", 0)},
       "error: Tool execution error [fail]: failed after 30", 1},
  };
  for (const Case& row : cases) {
    Tools tools;
    const Evaluator evaluator = Evaluator::with_functions(plain_ir(), tools.table());
    std::vector<ir::ExpressionIR> body;
    for (const std::string& branch : row.branches) body.push_back(node(branch));
    int starts = 0;
    // The first call starts a real thread and every later call throws; the expected text ends with
    // the message of that system error code.
    const detail::ThreadStarter start_one = [&starts](std::function<void()> work) {
      if (++starts > 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(work));
    };
    Scope scope;
    // "second start fails": only branch 0 runs and counts, and the start error is returned once it
    // has finished. "first branch failed": the error of the running first branch comes before the
    // start error.
    EXPECT_EQ(outcome(detail::run_parallel_with(body, evaluator, scope, start_one)), row.expected) << row.name;
    EXPECT_EQ(tools.finished.load(), row.finished) << row.name;
  }
}

}  // namespace
}  // namespace tolvane::eval
