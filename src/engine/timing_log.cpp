#include "engine/timing_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvane::engine {
namespace {

std::uint64_t now_ms() { return epoch_millis(std::chrono::system_clock::now()); }

// One whole line per call, so lines of concurrent spans never mix.
void write_line(std::string_view label, std::uint64_t elapsed_ms, std::string_view stage) {
  const std::string line = std::string(kTimingPrefix) + std::string(label) + " +" +
                           std::to_string(elapsed_ms) + "ms " + std::string(stage) + "\n";
  // A standard error that cannot be written loses the line; nothing else depends on it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool TimingLog::accepts(std::string_view value) {
  return value == "true" || value == "TRUE" || value == "yes" || value == "YES" || value == "1";
}

TimingLog TimingLog::start(std::string_view label) {
  const char* value = std::getenv("TOLVANE_DEBUG_TIMING");
  const bool enabled = value != nullptr && accepts(value);
  TimingLog span(std::string(label), now_ms(), enabled);
  if (enabled) write_line(span.label_, 0, "start");
  return span;
}

void TimingLog::mark(std::string_view stage) const {
  if (!enabled_) return;
  const std::uint64_t now = now_ms();
  write_line(label_, now > start_ms_ ? now - start_ms_ : 0, stage);
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace tolvane::engine
