#pragma once
// The blocking entry for plain threads: runs an awaitable to completion on a new strand of the
// pool and waits for it on the calling thread.
//
// It must not be called from a pool thread: the waiting thread would be taken from the very pool
// the awaitable needs, and a few such waits would stall the runtime. That call is refused with an
// error instead of blocking. An exception escaping the awaitable becomes the error text.
#include <exception>
#include <expected>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include "runtime/pool.h"
#include "runtime/task.h"

namespace tolvane::runtime {

inline constexpr const char* kBlockOnPoolThread =
    "a blocking wait was attempted on a runtime thread";

namespace detail {
std::string describe_exception(const std::exception_ptr& error);
}  // namespace detail

template <class T>
std::expected<T, std::string> block_on(asio::awaitable<T> work) {
  if (auto started = start(); !started) return std::unexpected(started.error());
  if (on_pool_thread()) return std::unexpected(std::string(kBlockOnPoolThread));
  std::promise<std::expected<T, std::string>> promise;
  auto future = promise.get_future();
  spawn(std::move(work), [&promise](Outcome<T> outcome) {
    if (!outcome) {
      promise.set_value(std::unexpected(detail::describe_exception(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
      promise.set_value({});
    } else {
      promise.set_value(std::move(*outcome));
    }
  });
  return future.get();
}

}  // namespace tolvane::runtime
