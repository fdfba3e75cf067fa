#pragma once
// Asynchronous sleep on the caller's executor.
#include <chrono>

#include <asio/awaitable.hpp>

namespace tolvane::runtime {

// Suspends the caller for `duration`. Yields true when the time elapsed, false when the wait was
// cancelled (also when the time elapsed just as the caller's task was cancelled).
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace tolvane::runtime
