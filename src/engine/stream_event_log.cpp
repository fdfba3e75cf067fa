#include "engine/stream_event_log.h"

#include <utility>

namespace tolvane::engine {

std::uint64_t StreamEventLog::next_seq() {
  return state_.with([](State& state) { return ++state.seq; });
}

void StreamEventLog::push(protocol::StreamEvent event) {
  state_.with([&](State& state) { protocol::push_stream_event(state.lines, std::move(event)); });
}

void StreamEventLog::push_line(std::string line) {
  state_.with([&](State& state) { state.lines.push_back(std::move(line)); });
}

std::vector<std::string> StreamEventLog::lines() {
  return state_.with([](State& state) { return state.lines; });
}

}  // namespace tolvane::engine
