/*
 * Both methods touch the counter only inside the cell's with call; next_seq increments before
 * returning, so the first number is 1.
 */
#include "engine/stream_event_log.h"

namespace tolvane::engine {

std::uint64_t StreamEventLog::next_seq() {
  return state_.with([](std::uint64_t& seq) { return ++seq; });
}

std::uint64_t StreamEventLog::last_seq() {
  return state_.with([](std::uint64_t& seq) { return seq; });
}

}  // namespace tolvane::engine
