#pragma once
// Blocking work away from the runtime's workers: synchronous host calls (tool functions) and
// workflow evaluation may take seconds, and a runtime worker that waits for them stalls every
// task queued behind it. They run on a separate process-wide pool instead: its threads are made
// on demand up to a bound, and a thread idle for a while retires. A job goes to the thread that
// went idle last, so a steady trickle of jobs keeps reusing the same few threads (and whatever
// they keep from job to job) while the others reach their retirement.
//
//   // Named first: GCC 12 (Debian 12's, and the wheel's) destroys a co_await's lambda twice.
//   auto call = [tool, arguments] { return tool->call(arguments); };
//   Json value = co_await runtime::run_blocking(std::move(call));
//
// The awaiting coroutine is suspended meanwhile and resumes on its own executor (a task's
// strand), never on the blocking thread. An exception that escapes the work is rethrown in the
// awaiting coroutine.
//
// The work itself cannot be interrupted (it may be Python code), but the wait can: when the
// awaiting task is cancelled, the coroutine resumes at once with operation_aborted while the work
// runs on to its end on its thread, and its value is then dropped. A task is therefore never held
// by a call that does not return. Work still queued for a thread when its task is cancelled
// never starts: a tool with side effects must not act for a caller that has gone. Nor does work
// whose stop state (given by the caller) was set before a thread took it up: a task's canceller
// sets that at once, before the cancellation itself reaches the task. The work must own
// everything it uses: the coroutine's frame may be gone by the time it ends.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/forced_unwind.h"
#include "runtime/fork.h"
#include "runtime/stop.h"
#include "runtime/task.h"

namespace tolvane::runtime {

// The most threads the blocking pool runs at once; more jobs wait in its queue.
inline constexpr std::size_t kMaxBlockingThreads = 512;

// One unit of blocking work. `run` throws nothing but the unwinding of a thread being ended.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;

  // Whether the job was made in an ancestor of this process: its work forked, and this is the
  // child, returning from the work on the thread that forked. Whoever waits for the job stayed
  // in the parent: nothing of it is delivered here (posting to the parent's strands, or waking
  // the parent's waiters, could block for good on a lock whose holder stayed there). What the
  // child starts itself, on this thread or any other, is the child's and runs as in any process.
  bool made_before_fork() const { return generation_ != fork_generation(); }

 private:
  std::uint64_t generation_ = fork_generation();
};

// Queues the job for a blocking thread, starting one when none is idle and the bound allows.
// When no thread exists and none can be started, the job runs on the calling thread.
void submit_blocking(std::unique_ptr<BlockingJob> job);

// Hands the job to an idle blocking thread or to a new one, never to the queue: yields it back
// when every thread is busy at the bound or none can be started. For a caller that will wait for
// the job: a blocking thread waiting for queued work could be the very thread the queue waits for.
std::unique_ptr<BlockingJob> submit_blocking_unqueued(std::unique_ptr<BlockingJob> job);

// How many blocking threads exist now (for tests and benchmarks).
std::size_t blocking_thread_count();

// Whether the calling thread is one of the blocking pool's threads, made in this process, or a
// thread that ran a waited-for call itself when the pool had none to spare (see call_blocking).
// A blocking thread that came into a forked child with the work that forked is not one there:
// it is the child's only thread, and runs the child's own code.
bool on_blocking_thread();

// Has `release` called on this blocking thread as it retires, after its last job (or, on a thread
// that ran a waited-for call itself, as the thread ends): for what the thread keeps from one job
// to the next (a host's per-thread state). `release` runs once, with no lock of the pool held.
// False, and nothing is registered, on any other thread. A blocking thread that forked does not
// retire in the child: what it kept is the child host's now.
bool at_blocking_thread_retirement(void (*release)());

// For tests: while `retire` holds, a blocking thread retires as soon as it has no job (an idle
// one at once), as it would once idle for a while.
void retire_blocking_threads_when_idle(bool retire);

// The executor of the coroutine whose blocking work this thread is doing (a task's strand), so
// that a host call made from the work can tell which task it serves; null on any other thread,
// and in a forked child, where that task is not.
const asio::any_io_executor* blocking_caller();

// Makes `caller` this thread's blocking caller while it lives: set around each job's work, and
// by work that hands part of itself to a thread of its own.
class BlockingCallerScope {
 public:
  explicit BlockingCallerScope(const asio::any_io_executor* caller);
  BlockingCallerScope(const BlockingCallerScope&) = delete;
  BlockingCallerScope& operator=(const BlockingCallerScope&) = delete;
  ~BlockingCallerScope();

 private:
  const asio::any_io_executor* previous_;
  std::uint64_t previous_generation_;
};

namespace detail {

// What blocking work came to: its value, or what escaped it.
template <class Value>
struct WorkOutcome {
  std::optional<Value> value;
  std::exception_ptr error;
};

// Runs `work()` for the task whose strand is `caller` (blocking_caller() says so meanwhile).
template <class F>
WorkOutcome<std::invoke_result_t<F&>> perform(F& work, const asio::any_io_executor& caller) {
  WorkOutcome<std::invoke_result_t<F&>> outcome;
  BlockingCallerScope serving(&caller);
  try {
    outcome.value.emplace(work());
  } catch (...) {
    TOLVANE_PASS_FORCED_UNWIND;
    outcome.error = std::current_exception();
  }
  return outcome;
}

// The awaiting side of one blocking call. Its handler is taken by whichever comes first: the
// work's end or the awaiting task's cancellation. Both happen on the handler's executor (the
// work's end is posted there, and a task emits its cancellation on its strand), so they never
// race.
template <class Handler>
struct BlockingWait {
  explicit BlockingWait(Handler h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
  std::atomic<bool> abandoned = false;  // the task was cancelled: work not started is not wanted

  std::optional<Handler> take() { return std::exchange(handler, std::nullopt); }
};

template <class F, class Handler>
class BlockingCall final : public BlockingJob {
 public:
  using Value = std::invoke_result_t<F&>;
  using Wait = BlockingWait<Handler>;

  BlockingCall(F work, std::shared_ptr<Wait> wait, asio::any_io_executor executor,
               std::shared_ptr<StopState> stop)
      : work_(std::move(work)),
        wait_(std::move(wait)),
        executor_(std::move(executor)),
        stop_(std::move(stop)) {}

  void run() override {
    if (wait_->abandoned.load()) return;
    WorkOutcome<Value> outcome;
    if (stop_ && stop_->stopped()) {
      // Not started: the caller has gone, or is about to learn that it has.
      outcome.error = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
    } else {
      outcome = perform(work_, executor_);
    }
    if (made_before_fork()) return;  // nobody here awaits it
    // Resume the awaiting coroutine on its own executor, unless it stopped waiting: then the
    // value is dropped there.
    asio::post(executor_, [wait = wait_, outcome = std::move(outcome)]() mutable {
      std::optional<Handler> handler = wait->take();
      if (!handler) return;
      auto slot = asio::get_associated_cancellation_slot(*handler);
      if (slot.is_connected()) slot.clear();
      std::move(*handler)(outcome.error, std::move(outcome.value));
    });
  }

 private:
  F work_;
  std::shared_ptr<Wait> wait_;
  asio::any_io_executor executor_;
  std::shared_ptr<StopState> stop_;
};

// One synchronous wait for a blocking job: the waiting thread sleeps until the job has stored
// its outcome.
template <class Value>
class Meeting {
 public:
  void deliver(WorkOutcome<Value> outcome) {
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
      done_ = true;
    }
    done_changed_.notify_one();
  }

  Value wait() {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [this] { return done_; });
    if (outcome_.error) std::rethrow_exception(outcome_.error);
    return std::move(*outcome_.value);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  WorkOutcome<Value> outcome_;
};

template <class F>
class WaitedCall final : public BlockingJob {
 public:
  using Value = std::invoke_result_t<F&>;

  WaitedCall(F work, std::shared_ptr<Meeting<Value>> meeting, asio::any_io_executor caller)
      : work_(std::move(work)), meeting_(std::move(meeting)), caller_(std::move(caller)) {}

  void run() override {
    WorkOutcome<Value> outcome = perform(work_, caller_);
    if (made_before_fork()) return;  // the waiter stayed in the parent
    meeting_->deliver(std::move(outcome));
  }

  // On the waiting thread itself, when the pool had no thread for the job.
  Value run_here() {
    BlockingCallerScope serving(&caller_);
    return work_();
  }

 private:
  F work_;
  std::shared_ptr<Meeting<Value>> meeting_;
  asio::any_io_executor caller_;
};

// Makes the calling thread, which is about to run a waited-for call itself, a blocking thread
// for the rest of its life: what its host keeps of it is kept from call to call and released as
// the thread ends, as a pool thread's is as it retires.
void serve_as_blocking_thread();

}  // namespace detail

// Runs `work()` on a blocking thread for the task whose strand is `caller`, and waits for it: for
// synchronous code that calls its host (a workflow's evaluation calling a tool), so that the call
// runs where every host call of a task runs, on a thread that keeps what the host keeps of it
// from call to call. Called on a blocking thread (the evaluation's own), the work runs right
// there: it holds no second thread. When every blocking thread is busy at the bound the work runs
// on the calling thread too, which becomes a blocking thread from then on: waiting for a queued
// job could wait for the waiter itself. An exception that escapes the work is rethrown here.
template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
std::invoke_result_t<F&> call_blocking(F work, const asio::any_io_executor& caller) {
  using Value = std::invoke_result_t<F&>;
  using Call = detail::WaitedCall<F>;
  if (on_blocking_thread()) {
    BlockingCallerScope serving(&caller);
    return work();
  }
  auto meeting = std::make_shared<detail::Meeting<Value>>();
  std::unique_ptr<BlockingJob> left =
      submit_blocking_unqueued(std::make_unique<Call>(std::move(work), meeting, caller));
  if (!left) return meeting->wait();
  detail::serve_as_blocking_thread();
  return static_cast<Call&>(*left).run_here();
}

// Runs `work()` on a blocking thread and yields its value; see the top of this file for what a
// cancellation and `stop` do.
template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work,
                                                       std::shared_ptr<StopState> stop = nullptr) {
  using Value = std::invoke_result_t<F&>;
  // Named, not a temporary: GCC 12 destroys a closure that is a temporary of a co_await
  // expression twice.
  auto initiation = [&work, &stop](auto handler) {
    using Wait = detail::BlockingWait<decltype(handler)>;
    using Call = detail::BlockingCall<F, decltype(handler)>;
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto wait = std::make_shared<Wait>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*wait->handler);
    if (slot.is_connected()) {
      slot.assign([wait](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        wait->abandoned.store(true);
        std::optional<decltype(handler)> taken = wait->take();
        if (!taken) return;
        auto resume_at = asio::get_associated_executor(*taken);
        asio::post(resume_at, [taken = std::move(taken)]() mutable {
          auto aborted =
              std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
          std::move(*taken)(std::move(aborted), std::optional<Value>());
        });
      });
    }
    submit_blocking(std::make_unique<Call>(std::move(work), std::move(wait), std::move(executor),
                                           std::move(stop)));
  };
  std::optional<Value> value =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<Value>)>(
          initiation, asio::use_awaitable);
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return std::move(*value);
}

}  // namespace tolvane::runtime
