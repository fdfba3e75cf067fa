#pragma once
// The values by which a workflow statement asks for work that only the engine can do
// asynchronously: handing the conversation to another agent, or running a helper agent.
// Evaluation only builds them; the workflow executor acts on a statement whose value is one. A
// marker nested inside another value is an ordinary value.
#include <string>
#include <string_view>

#include "json/value.h"

namespace tolvane::eval {

inline constexpr std::string_view kTransferMarkerKey = "__requires_async_transfer";
inline constexpr std::string_view kHelperCallMarkerKey = "__requires_async_helper_call";

// {"__requires_async_transfer": true, "target": target, "mode": mode}
Json make_transfer_marker(std::string target, std::string mode);
// {"__requires_async_helper_call": true, "helper_name": name, "args": args}
Json make_helper_call_marker(std::string helper_name, Json args);

// Whether the value is an object whose marker key holds true.
bool is_transfer_marker(const Json& value);
bool is_helper_call_marker(const Json& value);

}  // namespace tolvane::eval
