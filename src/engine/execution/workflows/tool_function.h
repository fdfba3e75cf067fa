#pragma once
// The functions a workflow's evaluator calls for the registered tools. A tool function binds the
// evaluated positional arguments to the tool's declared parameters and calls the tool where a
// batch calls it, on a thread of the blocking pool, for the task that runs the workflow: the
// evaluation (or its parallel branch) waits for it. So a tool is called the same way wherever it
// is called from: in a copy of its run's context, not once its run was cancelled, and on a thread
// that keeps its host's per-thread state (Python's threading.local) from call to call.
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "engine/host.h"
#include "eval/scope.h"
#include "ir/agent.h"
#include "json/value.h"

namespace tolvane::engine {

// The keys of the "params" object of the first tool of that name in the IR, in ascending byte
// order; none when the IR declares no such tool or its "params" is not an object.
std::vector<std::string> tool_parameter_names(const ir::AgentIR& ir, const std::string& tool);

// The tool's argument value from the positional arguments: an object of the parameter names
// bound in order when there are names; otherwise the single argument itself, or an array of all
// of them (empty for none).
Json bind_tool_arguments(const std::vector<std::string>& names, std::vector<Json> arguments);

// The evaluator's function for one registered tool, calling it for the task whose strand is
// `caller`.
eval::SyncFunction make_tool_function(std::vector<std::string> parameter_names, std::string tool,
                                      ToolCallbackPtr callback, asio::any_io_executor caller);

}  // namespace tolvane::engine
