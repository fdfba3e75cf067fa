#pragma once
// The turn order of one batch's joined calls. The calls interleave on the task's strand, but
// their synchronous work (a tool function, a stretch of workflow evaluation) runs on the blocking
// pool; without a lane two calls would run their host functions at the same time. A call enters
// the lane before such work and leaves it, by dropping the turn it was given, when it next waits
// for something else (a hook, a helper run), so the host sees the batch's tool calls one after
// another, in the order the calls reached them, as if each ran inline on the task.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/task.h"

namespace tolvane::engine {

class CallLane;

// A call's hold on the lane: the lane goes to the next waiter when the turn is dropped.
class [[nodiscard]] LaneTurn {
 public:
  explicit LaneTurn(CallLane& lane) : lane_(&lane) {}
  LaneTurn(LaneTurn&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
  LaneTurn& operator=(LaneTurn&&) = delete;
  LaneTurn(const LaneTurn&) = delete;
  LaneTurn& operator=(const LaneTurn&) = delete;
  inline ~LaneTurn();

 private:
  CallLane* lane_;
};

class CallLane {
 public:
  CallLane() = default;
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // Waits until the lane is free, first come first served, and holds it until the turn it
  // gives is dropped: `LaneTurn turn = co_await lane.enter();`.
  [[nodiscard]] asio::awaitable<LaneTurn> enter() {
    auto initiation = [this](auto handler) {
      std::unique_lock lock(mutex_);
      if (!held_) {
        held_ = true;
        lock.unlock();
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        return;
      }
      waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                         asio::use_awaitable);
    LaneTurn turn(*this);
    runtime::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    co_return std::move(turn);
  }

 private:
  friend class LaneTurn;

  // Hands the lane to the next waiter, or frees it.
  void leave() {
    std::unique_ptr<WaiterBase> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume();
  }

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }
    Handler handler;
  };

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

LaneTurn::~LaneTurn() {
  if (lane_ != nullptr) lane_->leave();
}

}  // namespace tolvane::engine
