#pragma once
// One run of a user input around the turn loop: the agent stack, the model configuration, the
// system prompt, the run_start hook, the input turn, then the loop, and the run's success or
// failure reported to the middleware hook.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/run/run_gate.h"
#include "engine/run/run_scope.h"
#include "ir/error.h"
#include "json/value.h"

namespace tolvane::engine {

// What `Engine::run` does (see there), on the engine's state.
asio::awaitable<Result<void>> run_agent(EngineState& state, RunGate::Place& place,
                                        std::optional<Json> input,
                                        std::optional<std::vector<std::string>> initial_stack,
                                        RunTies ties);

}  // namespace tolvane::engine
