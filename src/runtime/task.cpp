#include "runtime/task.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace tolvane::runtime {
void Task::cancel(std::function<void()> on_strand) {
  // A cancellation signal is not thread-safe; the strand serialises the emission with the
  // coroutine's own use of the slot. Emitting after the coroutine finished does nothing.
  asio::post(strand_, [self = shared_from_this(), on_strand = std::move(on_strand)]() {
    self->signal_.emit(asio::cancellation_type::terminal);
    if (on_strand) on_strand();
  });
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace tolvane::runtime
