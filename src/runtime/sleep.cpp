#include "runtime/sleep.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvane::runtime {

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error;
}

}  // namespace tolvane::runtime
