#pragma once
// Calling a host tool function from blocking code: whatever escapes it becomes an error text, so
// a faulty tool never unwinds through the engine.
#include <expected>
#include <string>
#include <string_view>

#include "engine/host.h"
#include "json/value.h"

namespace tolvane::engine {

using ToolOutcome = std::expected<Json, std::string>;

// The text of a tool function that failed by throwing instead of answering.
std::string tool_panicked(std::string_view tool);

// `tool.call(arguments)`; an exception becomes "Tool '{}' panicked". Blocks for as long as the
// tool runs: call it on a blocking thread.
ToolOutcome invoke_tool_guarded(ToolCallback& tool, std::string_view name, const Json& arguments);

}  // namespace tolvane::engine
