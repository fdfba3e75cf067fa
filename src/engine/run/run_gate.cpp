#include "engine/run/run_gate.h"

#include <algorithm>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvane::engine {

RunGate::Place RunGate::take_place() { return *join_line(false); }

std::optional<RunGate::Place> RunGate::take_place_unless_running(
    std::chrono::milliseconds leaving_bound) {
  std::unique_lock turn(host_turn_);
  {
    // A cancelled run lets go of its place once its strand has taken the cancellation, a
    // moment after the cancel returned: its caller may change the session at once.
    std::unique_lock lock(mutex_);
    left_.wait_for(lock, leaving_bound, [this] {
      return line_.empty() || std::ranges::any_of(line_, [](const std::shared_ptr<Waiter>& waiter) {
               return !waiter->leaving;
             });
    });
  }
  std::optional<Place> place = join_line(true);
  if (place) place->host_turn_ = std::move(turn);
  return place;
}

std::optional<RunGate::Place> RunGate::join_line(bool only_if_idle) {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  if (only_if_idle && !line_.empty()) return std::nullopt;
  waiter->first = line_.empty();
  waiter->position = line_.insert(line_.end(), waiter);
  return Place(shared_from_this(), std::move(waiter));
}

std::shared_ptr<asio::steady_timer> RunGate::park(Waiter& waiter,
                                                  const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (waiter.first || !waiter.in_line || waiter.leaving) return nullptr;
  waiter.wake = std::make_shared<asio::steady_timer>(executor,
                                                     asio::steady_timer::time_point::max());
  return waiter.wake;
}

void RunGate::leave(Waiter& waiter) {
  std::shared_ptr<asio::steady_timer> wake_next;
  {
    std::lock_guard lock(mutex_);
    if (!waiter.in_line) return;
    const bool had_turn = waiter.first;
    line_.erase(waiter.position);
    waiter.in_line = false;
    waiter.first = false;
    if (had_turn && !line_.empty()) {
      Waiter& next = *line_.front();
      next.first = true;
      wake_next = std::move(next.wake);
    }
  }
  left_.notify_all();
  // The cancel goes through the waiter's own executor (its task's strand): it then runs only
  // once the waiter is suspended on the timer, never between its parking and its wait. A waiter
  // not parked yet finds its turn when it parks.
  if (wake_next) {
    const asio::any_io_executor executor = wake_next->get_executor();
    asio::post(executor, [wake = std::move(wake_next)] { wake->cancel(); });
  }
}

void RunGate::mark_leaving(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.in_line) waiter.leaving = true;
}

bool RunGate::still_waiting(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  return waiter.in_line && !waiter.leaving;
}

void RunGate::Place::leave() {
  if (gate_) gate_->leave(*waiter_);
}

void RunGate::Place::mark_leaving() {
  if (gate_) gate_->mark_leaving(*waiter_);
}

asio::awaitable<void> RunGate::Place::wait_turn() {
  if (!gate_ || !gate_->still_waiting(*waiter_)) {
    throw asio::system_error(asio::error::operation_aborted);  // it left the line
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> wake = gate_->park(*waiter_, executor);
    if (wake) {
      // Ends when the turn comes (the timer is cancelled) or the task is cancelled; which of
      // them is told below, not by the wait's error.
      co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Checked also when the turn has come: a run cancelled as its turn came must not start,
    // also when its turn was told before the cancellation reached this strand.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none || !gate_->still_waiting(*waiter_)) {
      leave();
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (!wake) co_return;
  }
}

}  // namespace tolvane::engine
