/*
 * Calls a host tool so that any exception escaping it comes back as an error text naming the tool,
 * never thrown onward.
 */
#include "engine/execution/tools/tool_invoke.h"

#include "base/forced_unwind.h"

namespace tolvane::engine {

std::string tool_panicked(std::string_view tool) {
  return "Tool '" + std::string(tool) + "' panicked";
}

ToolOutcome invoke_tool_guarded(ToolCallback& tool, std::string_view name, const Json& arguments) {
  try {
    return tool.call(arguments);
  } catch (...) {
    TOLVANE_PASS_FORCED_UNWIND;
    return std::unexpected(tool_panicked(name));
  }
}

}  // namespace tolvane::engine
