#pragma once
// join_all: runs several awaitables concurrently on the caller's executor and resumes the caller
// when every one has finished, with the results in the order the awaitables were given. The
// caller runs on a strand (every task does), so the awaitables interleave at their suspension
// points and never run in parallel.
//
// Cancelling the caller cancels every child; the caller still resumes only after all children
// have finished, so nothing they refer to is released under them, and then throws
// operation_aborted. An exception that escapes a child is rethrown to the caller (the first one,
// in order of the children) after all finished.
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/task.h"

namespace tolvane::runtime {
namespace detail {

template <class T, class Handler>
struct JoinState {
  JoinState(Handler h, std::size_t count)
      : handler(std::move(h)), results(count), errors(count), signals(count) {}

  Handler handler;
  std::vector<std::optional<T>> results;
  std::vector<std::exception_ptr> errors;
  std::vector<asio::cancellation_signal> signals;
  std::mutex mutex;  // guards `remaining`; children may finish on any thread of a plain executor
  std::size_t remaining = 0;

  void cancel_children(asio::cancellation_type type) {
    for (asio::cancellation_signal& signal : signals) signal.emit(type);
  }

  // Called once per child; the last one hands the results to the waiting caller.
  static void finished(const std::shared_ptr<JoinState>& self) {
    {
      std::lock_guard lock(self->mutex);
      if (--self->remaining != 0) return;
    }
    auto slot = asio::get_associated_cancellation_slot(self->handler);
    if (slot.is_connected()) slot.clear();
    std::exception_ptr error;
    for (const std::exception_ptr& e : self->errors) {
      if (e) {
        error = e;
        break;
      }
    }
    std::vector<T> values;
    values.reserve(self->results.size());
    if (!error) {
      for (std::optional<T>& r : self->results) values.push_back(std::move(*r));
    }
    auto executor = asio::get_associated_executor(self->handler);
    asio::post(executor, [self, error, values = std::move(values)]() mutable {
      std::move(self->handler)(error, std::move(values));
    });
  }
};

}  // namespace detail

template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> calls) {
  if (calls.empty()) co_return std::vector<T>{};
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary: GCC 12 destroys a closure that is a temporary of a co_await
  // expression twice.
  auto initiation = [&calls, &executor](auto handler) {
    using State = detail::JoinState<T, decltype(handler)>;
    auto state = std::make_shared<State>(std::move(handler), calls.size());
    state->remaining = calls.size();
    auto slot = asio::get_associated_cancellation_slot(state->handler);
    if (slot.is_connected()) {
      slot.assign([raw = state.get()](asio::cancellation_type type) {
        raw->cancel_children(type);
      });
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      asio::co_spawn(executor, std::move(calls[i]),
                     asio::bind_cancellation_slot(
                         state->signals[i].slot(),
                         [state, i](std::exception_ptr error, T value) {
                           if (error) {
                             state->errors[i] = error;
                           } else {
                             state->results[i].emplace(std::move(value));
                           }
                           State::finished(state);
                         }));
    }
  };
  std::vector<T> values =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::vector<T>)>(initiation,
                                                                              asio::use_awaitable);
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return values;
}

}  // namespace tolvane::runtime
