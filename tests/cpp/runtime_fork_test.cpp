#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/blocking.h"
#include "runtime/fork.h"
#include "runtime/pool.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace tolvane::runtime {
namespace {

// Blocking work that yields `value` once released, telling `started` when it has begun.
asio::awaitable<int> blocking_value(std::shared_ptr<std::promise<void>> started,
                                    std::shared_future<void> released, int value) {
  auto work = [started, released, value] {
    started->set_value();
    released.wait();
    return value;
  };
  co_return co_await run_blocking(std::move(work));
}

// What a child checks, as its exit status: 0 when all holds. It must not use the test framework,
// whose report belongs to the parent.
int child_checks(std::uint64_t parent_generation) {
  if (fork_generation() != parent_generation + 1) return 1;
  if (blocking_thread_count() != 0) return 2;  // the parent's blocking threads are not here
  std::promise<void> release;
  release.set_value();
  std::promise<int> result;
  auto done = result.get_future();
  auto task = spawn(blocking_value(std::make_shared<std::promise<void>>(),
                                   release.get_future().share(), 5),
                    [&result](Outcome<int> outcome) { result.set_value(outcome ? *outcome : -1); });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 3;
  if (done.get() != 5) return 4;
  return blocking_thread_count() == 1 ? 0 : 5;
}

// A child forked while a runtime worker and a blocking thread of the parent are busy: it runs a
// task with blocking work on pools of its own, and the parent's task goes on untouched.
TEST(RuntimeFork, AChildRunsTasksOnPoolsOfItsOwn) {
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  std::promise<void> release;
  std::promise<int> parent_result;
  auto parent_done = parent_result.get_future();
  auto task = spawn(blocking_value(started, release.get_future().share(), 7),
                    [&parent_result](Outcome<int> outcome) {
                      parent_result.set_value(outcome ? *outcome : -1);
                    });
  ASSERT_EQ(running.wait_for(tolvane::testing::kAsyncTestDeadline), std::future_status::ready);

  const std::uint64_t generation = fork_generation();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);  // a child that hangs is ended here, and the parent sees the signal
    _exit(child_checks(generation));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's first failed check";

  EXPECT_EQ(fork_generation(), generation);
  release.set_value();
  ASSERT_EQ(parent_done.wait_for(tolvane::testing::kAsyncTestDeadline), std::future_status::ready);
  EXPECT_EQ(parent_done.get(), 7);
}

// Work that forks: the parent gets the child's pid, and the child returns 0 from the work, on
// the blocking thread that is its only thread. A child still there after 10 s is ended by its
// alarm, which the parent sees as the signal.
int fork_and_return() {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    return 0;
  }
  return static_cast<int>(child);
}

// How the child ended: "exited 0" when it ended by itself.
std::string ending_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "not waited for";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

asio::awaitable<int> forking_blocking_work() {
  auto work = [] { return fork_and_return(); };
  co_return co_await run_blocking(std::move(work));
}

// The child of work that forks on a blocking thread ends as soon as the work has returned in it,
// whether a task awaits the work or a plain thread waits for it: its thread delivers nothing to
// the parent's task or waiter (not in the child; posting to them could block for good), takes no
// further job, and ends, and the child with it. The parent gets its value as usual.
TEST(RuntimeFork, AChildForkedByBlockingWorkEndsWhenTheWorkReturns) {
  for (const char* waiter : {"a task", "a plain thread"}) {
    int child = 0;
    if (std::string_view(waiter) == "a task") {
      child = tolvane::testing::run_for(forking_blocking_work());
    } else {
      auto work = [] { return fork_and_return(); };
      child = call_blocking(std::move(work), asio::any_io_executor(make_strand()));
    }
    ASSERT_GT(child, 0) << waiter;
    EXPECT_EQ(ending_of(child), "exited 0") << waiter;
  }
}

}  // namespace
}  // namespace tolvane::runtime
