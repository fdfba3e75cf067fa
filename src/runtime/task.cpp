#include "runtime/task.h"

#include <condition_variable>
#include <mutex>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace tolvane::runtime {
namespace {

// Told by the strand once the cancellation has been emitted; shared, since the waiter may have
// stopped waiting by then.
struct Reached {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

}  // namespace

void Task::cancel(std::function<void()> on_strand) {
  // A cancellation signal is not thread-safe; the strand serialises the emission with the
  // coroutine's own use of the slot. Emitting after the coroutine finished does nothing.
  asio::post(strand_, [self = shared_from_this(), on_strand = std::move(on_strand)]() {
    self->signal_.emit(asio::cancellation_type::terminal);
    if (on_strand) on_strand();
  });
}

bool Task::cancel_and_wait(std::function<void()> on_strand, std::chrono::milliseconds bound) {
  if (on_pool_thread()) {
    cancel(std::move(on_strand));
    return false;
  }
  auto reached = std::make_shared<Reached>();
  cancel([reached, on_strand = std::move(on_strand)] {
    if (on_strand) on_strand();
    std::lock_guard lock(reached->mutex);
    reached->done = true;
    reached->changed.notify_all();
  });
  std::unique_lock lock(reached->mutex);
  return reached->changed.wait_for(lock, bound, [&reached] { return reached->done; });
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace tolvane::runtime
