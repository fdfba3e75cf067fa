#pragma once
// What a call runs: a host tool, a workflow of the agent or a helper agent. One kind with its
// texts, written once: the intent that asks for such a call and the session document's
// "action_kind" ("tool_call"), the intent that announces its result ("tool_result"), and the word
// that opens a native declaration's name ("tool" in "tool_search").
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::session {

enum class CallKind : std::uint8_t { Tool, Workflow, Helper };

inline constexpr CallKind kCallKinds[] = {CallKind::Tool, CallKind::Workflow, CallKind::Helper};

// "tool_call", "workflow_call" or "helper_call".
std::string_view call_intent_name(CallKind kind);
// "tool_result", "workflow_result" or "helper_result".
std::string_view result_intent_name(CallKind kind);
// "tool", "workflow" or "helper".
std::string_view native_prefix_word(CallKind kind);

// The kind whose call intent is `name`, if any.
std::optional<CallKind> call_kind_of_intent(std::string_view name);
// The kind whose native prefix word is `word`, if any.
std::optional<CallKind> call_kind_of_prefix(std::string_view word);

}  // namespace tolvane::session
