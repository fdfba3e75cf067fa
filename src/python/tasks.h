#pragma once
// The bodies of the awaitable methods: each runs as one task and holds its own copy of the
// bridge's references, so the engine lives while the task runs even when the Python object is
// gone. A failure is the engine error's text, raised in Python as a RuntimeError (a ValueError
// for an input the run cannot take).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/run/run_gate.h"
#include "json/value.h"
#include "providers/driver.h"
#include "python/awaitable_task.h"
#include "python/bridge.h"
#include "python/task_locals.h"

namespace tolvane::python {

template <class T>
using TaskResult = std::expected<T, TaskError>;

// Resolves to the session document after the run, in `place`: the run's place in the engine's
// line of runs, taken at the call. Only the task holds it; a cancel lets go of it through a weak
// reference. `stop` is the task's stop state, which the run watches.
asio::awaitable<TaskResult<std::string>> run_task(Bridge::Refs refs,
                                                  std::shared_ptr<engine::RunGate::Place> place,
                                                  std::optional<Json> input,
                                                  std::optional<std::vector<std::string>> stack,
                                                  std::shared_ptr<TaskCancel> stop);
// Resolves to {"terminal", "actions", "hard_stop"} as compact JSON text.
asio::awaitable<TaskResult<std::string>> process_intents_task(Bridge::Refs refs);
asio::awaitable<TaskResult<providers::Embedding>> embed_task(Bridge::Refs refs, std::string text);
asio::awaitable<TaskResult<std::vector<providers::Embedding>>> embed_batch_task(
    Bridge::Refs refs, std::vector<std::string> texts);

}  // namespace tolvane::python
