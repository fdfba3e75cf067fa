#include "python/awaited_call.h"

#include <cstddef>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/forced_unwind.h"
#include "python/call_waiter.h"
#include "python/callback_coroutine.h"
#include "python/convert.h"
#include "python/fork_watch.h"
#include "python/gil.h"
#include "python/glue.h"
#include "python/pyref.h"
#include "python/task_locals.h"
#include "runtime/blocking.h"
#include "runtime/task.h"

namespace tolvane::python {
namespace {

// Whether a plain function's answer is awaitable. None and str, the answers callbacks give, are
// not; anything else is looked at as asyncio would.
bool is_awaitable(PyObject* value) {
  if (value == Py_None || PyUnicode_Check(value)) return false;
  PyRef answer = PyRef::steal(PyObject_CallFunctionObjArgs(glue.isawaitable, value, nullptr));
  PyErr_Clear();
  return answer.get() == Py_True;
}

// The first step of a wait, under the interpreter lock. A callable that makes a coroutine goes to
// the loop uncalled, and is called there. Anything else is called here, in a copy of the run's
// context: a plain function's answer completes the wait here, once every reference to the
// function is dropped, and an awaitable it returned goes to the loop, which completes the wait
// when it has finished. False when nothing was called.
bool schedule_call(const KeptCallable& callable, bool makes_coroutine, std::string_view label,
                   const std::vector<std::string>& texts,
                   const std::shared_ptr<TaskLocals>& locals,
                   const std::shared_ptr<Waiter>& waiter) {
  Gil gil;
  if (!gil.held()) return false;
  // A cancelled task calls nobody: no call of it starts after the cancel returned.
  TaskCancel* cancel = locals ? locals->cancel.get() : nullptr;
  if (cancel != nullptr && cancel->stopped()) return false;
  std::optional<std::optional<std::string>> answered;
  {
    // Without a loop to run an awaitable on, the callable is not called.
    std::optional<TaskLocals> target = loop_for(locals);
    if (!target) return false;
    PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!args) {
      PyErr_Clear();
      return false;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      PyRef text = text_to_python(texts[i]);
      if (!text) {
        PyErr_Clear();
        return false;
      }
      PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    PyRef function = callable.get();
    if (!function) return false;  // let go of by the collector: its object is gone
    std::shared_ptr<TaskCancel> stop = locals ? locals->cancel : nullptr;
    if (makes_coroutine) {
      await_on_loop(target->loop.get(), target->context.get(), label, std::move(function),
                    std::move(args), PyRef(), waiter, std::move(stop));
      return true;
    }
    PyRef result;
    {
      const HostCall counted(cancel);
      const ForkWatch fork_watch;
      result = call_in_copy_of(target->context.get(), function.get(), args.get());
      fork_watch.end_a_forked_child();
    }
    // Reported only now: a child forked in the call has ended before its failure would reach a
    // loop.
    if (!result) {
      FetchedError raised = FetchedError::fetch();
      report_failure(target->loop.get(), label, raised.value ? raised.value.get() : Py_None);
      answered.emplace();
    } else if (is_awaitable(result.get())) {
      await_on_loop(target->loop.get(), target->context.get(), label, PyRef(), PyRef(),
                    std::move(result), waiter, std::move(stop));
    } else {
      answered = answer_of(result.get());
    }
    PyErr_Clear();
  }
  // The run may go on, and free the function's object, from here.
  if (answered) waiter->complete(std::move(*answered));
  return true;
}

// A call that may run its owner's code, made on a blocking thread while the task waits.
class CallJob final : public runtime::BlockingJob {
 public:
  CallJob(std::shared_ptr<const AwaitedCallable> callable, std::string_view label,
          std::vector<std::string> texts, std::shared_ptr<TaskLocals> locals,
          std::shared_ptr<Waiter> waiter, asio::any_io_executor caller)
      : callable_(std::move(callable)),
        label_(label),
        texts_(std::move(texts)),
        locals_(std::move(locals)),
        waiter_(std::move(waiter)),
        caller_(std::move(caller)) {}

  void run() override {
    // A task that stopped waiting while the call was queued wants it no more. (A cancel from
    // Python is seen under the interpreter lock, in schedule_call, before the cancellation has
    // reached the task.)
    if (!waiter_->waiting()) return;
    bool started = false;
    try {
      // The task's failures are reported to its loop, also those of Python code called from
      // here: they find the task through the blocking caller.
      const runtime::BlockingCallerScope serving(&caller_);
      started = schedule_call(callable_->get(), false, label_, texts_, locals_, waiter_);
    } catch (...) {
      TOLVANE_PASS_FORCED_UNWIND;
    }
    if (!started) waiter_->complete(std::nullopt);
  }

 private:
  std::shared_ptr<const AwaitedCallable> callable_;
  std::string label_;  // the job may outlive the wait, when the task stops meanwhile
  std::vector<std::string> texts_;
  std::shared_ptr<TaskLocals> locals_;
  std::shared_ptr<Waiter> waiter_;
  asio::any_io_executor caller_;
};

}  // namespace

AwaitedCallable::AwaitedCallable(std::shared_ptr<KeptCallable> callable)
    : callable_(std::move(callable)) {
  PyRef answer = PyRef::steal(
      PyObject_CallFunctionObjArgs(glue.makes_coroutine, callable_->borrow(), nullptr));
  // An object that cannot tell (its attributes raise) is taken as a plain function.
  makes_coroutine_ = answer && answer.get() == Py_True;
  PyErr_Clear();
}

asio::awaitable<std::optional<std::string>> await_python_call(
    std::shared_ptr<const AwaitedCallable> callable, std::string_view label,
    std::vector<std::string> texts) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<TaskLocals> locals = locals_of(executor);
  auto initiation = [&callable, label, &texts, &locals, &executor](auto handler) {
    auto waiter = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Completion is posted to the coroutine's executor, never run on the calling thread.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    waiter->resume = [shared_handler](std::optional<std::string> value) {
      auto handler_executor = asio::get_associated_executor(*shared_handler);
      asio::post(handler_executor, [shared_handler, value = std::move(value)]() mutable {
        auto handler_slot = asio::get_associated_cancellation_slot(*shared_handler);
        if (handler_slot.is_connected()) handler_slot.clear();
        std::move(*shared_handler)(std::move(value));
      });
    };
    if (slot.is_connected()) {
      slot.assign([waiter](asio::cancellation_type) { waiter->complete(std::nullopt); });
    }
    if (callable->makes_coroutine()) {
      // Its call runs none of its code: it goes to the loop from here, without a thread hop,
      // and is called there.
      if (!schedule_call(callable->get(), true, label, texts, locals, waiter)) {
        waiter->complete(std::nullopt);
      }
      return;
    }
    runtime::submit_blocking(std::make_unique<CallJob>(std::move(callable), label,
                                                       std::move(texts), locals,
                                                       std::move(waiter), executor));
  };
  std::optional<std::string> answer =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::optional<std::string>)>(initiation,
                                                                      asio::use_awaitable);
  // The answer of a call that was running when the task's awaitable was cancelled (the cancel
  // did not wait for it) goes nowhere.
  if (locals && locals->cancel && locals->cancel->stopped()) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  runtime::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return answer;
}

}  // namespace tolvane::python
