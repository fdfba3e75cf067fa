#pragma once
// The order in which one run reaches its host. A run's steps interleave on its task's strand (the
// joined calls of a batch, a helper's run inside one of them), but its host calls run elsewhere:
// tool functions, workflow evaluation and plain-function hooks on the blocking pool, async hooks
// on the host's event loop. Without a lane two of them would run at the same time. Every host
// call of the run enters the lane first and leaves it when it has returned, so the host sees the
// run's calls one after another, in the order they would come if each ran inline on the strand:
//
//   LaneTurn turn = co_await lane.enter();   // or: co_await in_lane(lane, hook->call(...));
//
// A free lane is taken at once. A lane let go is handed to the next waiter only once the strand
// has finished what it is doing: the step that let go goes on first, and a host call it makes
// next (a failed tool's reports) takes the lane again before any other call waiting for it.
// That is the order of a batch whose calls ran inline: each call's host calls in one go, then
// the next call's, interleaving only where a call waits for something else (a helper's run).
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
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

// Shared by the run's steps that wait in it (and by the hand-over posted when it is let go).
class CallLane : public std::enable_shared_from_this<CallLane> {
 public:
  CallLane() = default;
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // Waits until the lane is free and holds it until the turn it gives is dropped. Waiters are
  // served first come first served.
  [[nodiscard]] asio::awaitable<LaneTurn> enter() {
    if (take_if_free()) co_return LaneTurn(*this);
    auto initiation = [this](auto handler) {
      {
        std::unique_lock lock(mutex_);
        if (held_) {
          waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
          return;
        }
        held_ = true;  // let go while this waiter was being queued
      }
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                         asio::use_awaitable);
    LaneTurn turn(*this);
    runtime::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    co_return std::move(turn);
  }

 private:
  friend class LaneTurn;

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual asio::any_io_executor executor() const = 0;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    asio::any_io_executor executor() const override {
      return asio::get_associated_executor(handler);
    }
    void resume() override { std::move(handler)(); }
    Handler handler;
  };

  bool take_if_free() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Frees the lane; the next waiter gets it once the strand is done with the present step.
  void leave() {
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      if (waiters_.empty() || handing_over_) return;
      handing_over_ = true;
      executor = waiters_.front()->executor();
    }
    asio::post(executor, [lane = shared_from_this()] { lane->hand_over(); });
  }

  // On the next waiter's executor: it gets the lane, unless a step took it meanwhile (its own
  // leave hands it over later).
  void hand_over() {
    std::unique_ptr<WaiterBase> next;
    {
      std::lock_guard lock(mutex_);
      handing_over_ = false;
      if (held_ || waiters_.empty()) return;
      held_ = true;
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume();
  }

  std::mutex mutex_;
  bool held_ = false;
  bool handing_over_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

LaneTurn::~LaneTurn() {
  if (lane_ != nullptr) lane_->leave();
}

// `work` awaited in the lane: the lane is held from before `work` starts until it has finished.
template <class T>
asio::awaitable<T> in_lane(CallLane& lane, asio::awaitable<T> work) {
  LaneTurn turn = co_await lane.enter();
  co_return co_await std::move(work);
}

}  // namespace tolvane::engine
