#pragma once
// The state of one run's turn loop: what the run resolved and hands over, and what the passes
// change on the way (middleware answers may replace the model, the provider and its settings for
// the rest of the run).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/timing_log.h"
#include "json/value.h"

namespace tolvane::engine {

// The turn a run added for its input; a forced restart from "run_start" adds it again.
struct InputTurn {
  std::string text;
  std::optional<std::vector<Json>> parts;
};

struct RunLoop {
  // Handed over by the run.
  std::optional<Json> provider_config;  // the options of every call
  std::optional<Json> input;            // the run's input
  std::string model_name;
  std::string provider_id;
  std::string provider_text;
  Json evaluated;                       // the evaluated configuration object
  TimingLog& span;
  std::optional<InputTurn> input_turn;

  // Changed by the passes.
  std::uint64_t pass = 0;
  std::uint64_t empty_retries = 0;
  std::optional<Json> headers;
  std::optional<std::string> api_key;
};

}  // namespace tolvane::engine
