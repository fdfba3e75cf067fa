#include "engine/stream_event_log.h"

#include <utility>

namespace tolvane::engine {

std::uint64_t StreamEventLog::next_seq() {
  return state_.with([](State& state) { return ++state.seq; });
}

void StreamEventLog::push(protocol::StreamEvent event) {
  state_.with([&](State& state) { protocol::push_stream_event(state.lines, std::move(event)); });
}

std::vector<std::string> StreamEventLog::lines() {
  return state_.with([](State& state) { return state.lines; });
}

}  // namespace tolvane::engine
