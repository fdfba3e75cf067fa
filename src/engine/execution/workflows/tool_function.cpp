/*
 * Turns a registered tool into a synchronous evaluator function. The tool's IR-declared parameter
 * names are sorted once, and positional arguments are bound to them in that order. The bound value
 * then goes to the guarded tool call, run through call_blocking for the caller's executor. A
 * throwing tool and a failed dispatch both come back as the same "panicked" text.
 */
#include "engine/execution/workflows/tool_function.h"

#include <algorithm>
#include <utility>

#include "base/forced_unwind.h"
#include "engine/execution/tools/tool_invoke.h"
#include "runtime/blocking.h"

namespace tolvane::engine {

std::vector<std::string> tool_parameter_names(const ir::AgentIR& ir, const std::string& tool) {
  std::vector<std::string> names;
  const auto declared = std::find_if(ir.tools.begin(), ir.tools.end(),
                                     [&](const ir::ToolIR& entry) { return entry.name == tool; });
  // With no names, binding falls back to the single argument or an array of all of them.
  if (declared == ir.tools.end() || !declared->params.is_object()) return names;
  for (auto it = declared->params.begin(); it != declared->params.end(); ++it) {
    names.push_back(it.key());
  }
  // Byte order: std::string compares by char_traits<char>, which compares as unsigned char.
  std::sort(names.begin(), names.end());
  return names;
}

Json bind_tool_arguments(const std::vector<std::string>& names, std::vector<Json> arguments) {
  if (!names.empty()) {
    Json bound = Json::object();
    const std::size_t count = std::min(names.size(), arguments.size());
    // Surplus arguments are dropped and surplus names left unset: names a,b with three arguments
    // bind only a and b.
    for (std::size_t i = 0; i < count; ++i) bound[names[i]] = std::move(arguments[i]);
    return bound;
  }
  if (arguments.size() == 1) return std::move(arguments.front());
  return Json(std::move(arguments));
}

eval::SyncFunction make_tool_function(std::vector<std::string> parameter_names, std::string tool,
                                      ToolCallbackPtr callback, asio::any_io_executor caller) {
  return [names = std::move(parameter_names), tool = std::move(tool),
          callback = std::move(callback),
          caller = std::move(caller)](std::vector<Json> arguments) -> eval::SyncFunctionResult {
    Json payload = bind_tool_arguments(names, std::move(arguments));
    try {
      // References are enough here because call_blocking returns the result directly, so payload,
      // tool and callback outlive the call.
      auto call = [&callback, &tool, &payload] {
        return invoke_tool_guarded(*callback, tool, payload);
      };
      return runtime::call_blocking(std::move(call), caller);
    } catch (...) {
      TOLVANE_PASS_FORCED_UNWIND;
      // The call failed outside the tool (no thread could run it): the tool did not answer.
      return std::unexpected(tool_panicked(tool));
    }
  };
}

}  // namespace tolvane::engine
