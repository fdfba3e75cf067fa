#include "runtime/task.h"

namespace tolvane::runtime {

void Task::cancel() {
  // A cancellation signal is not thread-safe; the strand serialises the emission with the
  // coroutine's own use of the slot. Emitting after the coroutine finished does nothing.
  asio::post(strand_, [self = shared_from_this()]() {
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace tolvane::runtime
