// Reading the session document. Every record reads from an object (keys in any order, unknown
// keys skipped, repeated keys refused) or from an array (fields by position); the shared record
// reader gives the texts and positions. What may be missing differs between the two forms:
// an optional field may be absent from an object, but in an array only the positions after which
// the record has nothing required may be missing (those fields are "defaulted" below).
#include <cstdint>

#include "ir/reader.h"
#include "session/session_state.h"

namespace tolvane::ir {

using session::BindingCursor;
using session::NativeAssistantTurn;
using session::NativeToolCallRecord;
using session::NativeToolResult;
using session::SessionState;
using session::Turn;

template <>
struct RecordTraits<BindingCursor> {
  static constexpr std::string_view expecting = "struct BindingCursor";
  static constexpr auto fields = std::tuple{
      optional("turnIndex", &BindingCursor::turn_index),
      required("role", &BindingCursor::role),
      optional("input", &BindingCursor::input),
  };
};

template <>
struct RecordTraits<NativeToolCallRecord> {
  static constexpr std::string_view expecting = "struct NativeToolCallRecord";
  static constexpr auto fields = std::tuple{
      optional("id", &NativeToolCallRecord::id),
      required("provider_name", &NativeToolCallRecord::provider_name),
      required("canonical_name", &NativeToolCallRecord::canonical_name),
      required("action_kind", &NativeToolCallRecord::action_kind),
      required("arguments", &NativeToolCallRecord::arguments),
      defaulted("thought_signature", &NativeToolCallRecord::thought_signature),
  };
};

template <>
struct RecordTraits<NativeToolResult> {
  static constexpr std::string_view expecting = "struct NativeToolResult";
  static constexpr auto fields = std::tuple{
      optional("call_id", &NativeToolResult::call_id),
      required("provider_name", &NativeToolResult::provider_name),
      required("canonical_name", &NativeToolResult::canonical_name),
      required("action_kind", &NativeToolResult::action_kind),
      required("arguments", &NativeToolResult::arguments),
      required("result", &NativeToolResult::result),
  };
};

template <>
struct RecordTraits<NativeAssistantTurn> {
  static constexpr std::string_view expecting = "struct NativeAssistantTurn";
  static constexpr auto fields = std::tuple{
      optional("text_content", &NativeAssistantTurn::text_content),
      required("tool_calls", &NativeAssistantTurn::tool_calls),
      optional("structured_output", &NativeAssistantTurn::structured_output),
  };
};

template <>
struct RecordTraits<Turn> {
  static constexpr std::string_view expecting = "struct Turn";
  static constexpr auto fields = std::tuple{
      required("input", &Turn::input),
      defaulted("inputParts", &Turn::input_parts),
      required("model_response", &Turn::model_response),
      defaulted("protocol", &Turn::protocol),
      defaulted("nativeAssistantTurn", &Turn::native_assistant_turn),
      defaulted("nativeToolResults", &Turn::native_tool_results),
  };
};

template <>
struct RecordTraits<SessionState> {
  static constexpr std::string_view expecting = "struct SessionState";
  static constexpr auto fields = std::tuple{
      optional("systemPrompt", &SessionState::system_prompt),
      required("turns", &SessionState::turns),
      required("stack", &SessionState::stack),
      optional("initialInput", &SessionState::initial_input),
      defaulted("bindingCursor", &SessionState::binding_cursor),
  };
};

}  // namespace tolvane::ir

namespace tolvane::session {

json::Expected<SessionState> SessionState::from_json(std::string_view text) {
  return ir::read_document<SessionState>(text);
}

}  // namespace tolvane::session
