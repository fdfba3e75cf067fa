// Reading the session document. Every record reads from an object (keys in any order, unknown
// keys skipped, repeated keys refused) or from an array (fields by position); the shared record
// reader gives the texts and positions. What may be missing differs between the two forms:
// an optional field may be absent from an object, but in an array only the positions after which
// the record has nothing required may be missing (those fields are "defaulted" below).
#include <cctype>
#include <cstdint>

#include "ir/read_messages.h"
#include "ir/reader.h"
#include "json/describe.h"
#include "session/session_state.h"

namespace tolvane::session {
namespace {

// "turnIndex" is the one unsigned integer of the document. The shared reader has no unsigned
// reader, so this type carries one of our own; the cursor is read through a mirror record that
// holds it and then converted.
struct TurnIndex {
  std::uint64_t value = 0;
};

constexpr std::string_view kTurnIndexExpecting = "u64";

json::Error turn_index_error(const json::Buffered& number) {
  if (number.kind == json::Buffered::Kind::Signed) {
    return {"invalid value: " + json::describe_signed(number.signed_value) + ", expected " +
            std::string(kTurnIndexExpecting)};
  }
  return ir::invalid_type(number, kTurnIndexExpecting);
}

struct BindingCursorFields {
  std::optional<TurnIndex> turn_index;
  std::string role;
  std::optional<std::string> input;
};

}  // namespace
}  // namespace tolvane::session

namespace tolvane::ir {

using session::BindingCursorFields;
using session::NativeAssistantTurn;
using session::NativeToolCallRecord;
using session::NativeToolResult;
using session::SessionState;
using session::Turn;
using session::TurnIndex;

template <>
struct ValueReader<TurnIndex> {
  static Read<TurnIndex> from_text(json::Cursor& cursor) {
    const std::optional<char> next = cursor.peek();
    if (!next) return std::unexpected(detail::eof_value(cursor));
    if (*next != '-' && !std::isdigit(static_cast<unsigned char>(*next))) {
      return std::unexpected(cursor.invalid_type(session::kTurnIndexExpecting));
    }
    // A number is read whole before it is judged, so its error stands after it.
    const json::Buffered number = TRY(cursor.read_buffered());
    if (number.kind == json::Buffered::Kind::Unsigned) return TurnIndex{number.unsigned_value};
    return std::unexpected(cursor.fix(session::turn_index_error(number)));
  }
  static Read<TurnIndex> from_buffer(json::Buffered&& value) {
    if (value.kind == json::Buffered::Kind::Unsigned) return TurnIndex{value.unsigned_value};
    return std::unexpected(session::turn_index_error(value));
  }
};

template <>
struct RecordTraits<BindingCursorFields> {
  static constexpr std::string_view expecting = "struct BindingCursor";
  static constexpr auto fields = std::tuple{
      optional("turnIndex", &BindingCursorFields::turn_index),
      required("role", &BindingCursorFields::role),
      optional("input", &BindingCursorFields::input),
  };
};

template <>
struct ValueReader<session::BindingCursor> {
  static session::BindingCursor convert(BindingCursorFields&& fields) {
    session::BindingCursor out;
    if (fields.turn_index) out.turn_index = fields.turn_index->value;
    out.role = std::move(fields.role);
    out.input = std::move(fields.input);
    return out;
  }
  static Read<session::BindingCursor> from_text(json::Cursor& cursor) {
    return convert(TRY(read_text<BindingCursorFields>(cursor)));
  }
  static Read<session::BindingCursor> from_buffer(json::Buffered&& value) {
    return convert(TRY(read_buffer<BindingCursorFields>(std::move(value))));
  }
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
