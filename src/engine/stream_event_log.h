#pragma once
// The engine's stream event log: one compact JSON line per lifecycle and intent event, with
// sequence numbers that never repeat within an engine. It only grows; nothing reads it back
// except tests.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cell.h"
#include "protocol/stream_event.h"

namespace tolvane::engine {

class StreamEventLog {
 public:
  StreamEventLog() : state_("stream_event_log") {}

  // The next sequence number; the first is 1.
  std::uint64_t next_seq();
  // Appends the event's line.
  void push(protocol::StreamEvent event);
  // Appends a line written by the caller.
  void push_line(std::string line);

  // A copy of the lines, in the order they were appended.
  std::vector<std::string> lines();

 private:
  struct State {
    std::vector<std::string> lines;
    std::uint64_t seq = 0;
  };
  Cell<State> state_;
};

}  // namespace tolvane::engine
