#include "runtime/sleep.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvane::runtime {

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // A timer that had gone off as the task was cancelled counts as cancelled too.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return !error && state.cancelled() == asio::cancellation_type::none;
}

}  // namespace tolvane::runtime
