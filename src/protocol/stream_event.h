#pragma once
// The engine's stream event log: one compact JSON line per event of a run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tolvane::protocol {

enum class StreamPhase : std::uint8_t { Partial, Final, Lifecycle };

// "partial", "final" or "lifecycle".
std::string_view stream_phase_text(StreamPhase phase);

// Milliseconds since the Unix epoch, rounded down; 0 for a clock that reads earlier.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point now);

struct StreamEvent {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::string event;
  StreamPhase phase = StreamPhase::Lifecycle;
  std::string agent;
  std::optional<std::string> name;
  std::optional<Json> payload;
  std::optional<bool> done;
  std::optional<std::string> error;

  // Each constructor stamps the event with the wall clock.
  static StreamEvent stream_start(std::uint64_t seq, std::string agent);
  static StreamEvent stream_finish(std::uint64_t seq, std::string agent);
  static StreamEvent stream_error(std::uint64_t seq, std::string agent, std::string error);
  static StreamEvent intent(std::uint64_t seq, std::string agent, std::string intent_name,
                            Json payload);

  // The line of an intent event, stamped now, whose payload stays with the caller: written from
  // it, not from a copy (a payload may hold the whole answer).
  static std::string intent_line(std::uint64_t seq, std::string agent, std::string intent_name,
                                 const Json& payload);

  // The event as one compact JSON object, keys in field order, unset fields left out. Our
  // writer never fails (broken text becomes U+FFFD), so neither does this.
  std::string to_json() const;

 private:
  std::string line(const Json* written_payload) const;
};

// Appends the event's line to the log.
void push_stream_event(std::vector<std::string>& lines, StreamEvent event);

}  // namespace tolvane::protocol
