#pragma once
// The engine's stream event log: the sequence numbers of a run's lifecycle and intent events,
// which never repeat within an engine. Nothing reads an event's line back, so none is written:
// a line holds its payload, and a long-lived engine would keep every answer it ever gave.
#include <cstdint>

#include "engine/cell.h"

namespace tolvane::engine {

class StreamEventLog {
 public:
  StreamEventLog() : state_("stream_event_log", 0) {}

  // The next sequence number; the first is 1.
  std::uint64_t next_seq();
  // The last number given, 0 before the first.
  std::uint64_t last_seq();

 private:
  Cell<std::uint64_t> state_;
};

}  // namespace tolvane::engine
