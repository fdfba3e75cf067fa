#pragma once
// The optional timing log: named spans that write a line to standard error when they start and
// at every stage their owner marks, with the milliseconds since the start. Switched on per span
// by the environment variable TOLVANE_DEBUG_TIMING, read afresh when each span starts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::engine {

// What every line begins with.
inline constexpr std::string_view kTimingPrefix = "[tolvane][timing][native] ";

// The spans of the system.
inline constexpr std::string_view kEngineRunSpan = "native.engine.run";
inline constexpr std::string_view kBridgeNewSpan = "native.bridge.new";
inline constexpr std::string_view kBridgeRunSpan = "native.bridge.run_async";

class TimingLog {
 public:
  // Reads the variable, stamps the start and, when enabled, writes "{label} +0ms start".
  static TimingLog start(std::string_view label);
  // When enabled, writes "{label} +{elapsed}ms {stage}".
  void mark(std::string_view stage) const;

  bool enabled() const { return enabled_; }

  // Whether a value of the variable switches the log on: exactly "true", "TRUE", "yes", "YES"
  // or "1".
  static bool accepts(std::string_view value);

 private:
  TimingLog(std::string label, std::uint64_t start_ms, bool enabled)
      : label_(std::move(label)), start_ms_(start_ms), enabled_(enabled) {}

  std::string label_;
  std::uint64_t start_ms_;  // milliseconds since the epoch; 0 for a clock before it
  bool enabled_;
};

// Milliseconds since the Unix epoch, rounded down; 0 for a clock that reads earlier.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point now);

}  // namespace tolvane::engine
