#pragma once
// One run of a user input around the turn loop: the agent stack, the model configuration, the
// system prompt, the run_start hook, the input turn, then the loop, and the run's success or
// failure reported to the middleware hook.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/run/run_gate.h"
#include "ir/error.h"
#include "json/value.h"
#include "runtime/stop.h"

namespace tolvane::engine {

class EngineState;

// What `Engine::run` does (see there), on the engine's state.
asio::awaitable<Result<void>> run_agent(EngineState& state, RunGate::Place& place,
                                        std::optional<Json> input,
                                        std::optional<std::vector<std::string>> initial_stack,
                                        std::shared_ptr<runtime::StopState> stop);

}  // namespace tolvane::engine
