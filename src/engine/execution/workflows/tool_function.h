#pragma once
// The functions a workflow's evaluator calls for the registered tools. A tool function binds the
// evaluated positional arguments to the tool's declared parameters and calls the tool on a fresh
// thread of its own, joined at once: the evaluation waits for it, and no thread outlives a call.
#include <string>
#include <vector>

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

// The evaluator's function for one registered tool.
eval::SyncFunction make_tool_function(std::vector<std::string> parameter_names, std::string tool,
                                      ToolCallbackPtr callback);

}  // namespace tolvane::engine
