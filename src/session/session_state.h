#pragma once
// The conversation memory of one engine and its one JSON document. The records are plain values;
// the engine keeps the live state in a locked cell and calls every operation below under that
// lock. Key names in the comments are the document's keys.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"
#include "session/call_kind.h"

namespace tolvane::session {

// One native tool call as the provider asked for it.
struct NativeToolCallRecord {
  std::optional<std::string> id;  // "id": the provider's call id
  std::string provider_name;      // "provider_name": "tool_x", "workflow_x" or "helper_x"
  std::string canonical_name;     // "canonical_name": the name after the first "_"
  std::string action_kind;        // "action_kind": "tool_call", "workflow_call" or "helper_call"
  Json arguments;                 // "arguments"
  // "thought_signature": Gemini's opaque signature of the reasoning behind the call, sent back
  // on the same call in every later request (its models refuse a history without it). Written
  // only when the provider gave one.
  std::optional<std::string> thought_signature{};

  Json write_json() const;
};

// The result of one native action, tied to its call record by "call_id".
struct NativeToolResult {
  std::optional<std::string> call_id;  // "call_id"
  std::string provider_name;           // "provider_name"
  std::string canonical_name;          // "canonical_name"
  std::string action_kind;             // "action_kind"
  Json arguments;                      // "arguments"
  Json result;                         // "result"

  Json write_json() const;
};

// The assistant side of a turn answered through native tool calling.
struct NativeAssistantTurn {
  std::optional<std::string> text_content;    // "text_content": none when the text was empty
  std::vector<NativeToolCallRecord> tool_calls;  // "tool_calls", in arrival order
  std::optional<Json> structured_output;      // "structured_output"

  Json write_json() const;
};

// One exchange: the input, the model's answer and the native records.
struct Turn {
  std::string input;                                         // "input"
  std::optional<std::vector<Json>> input_parts;              // "inputParts"
  std::string model_response;                                // "model_response"
  std::optional<std::string> protocol;                       // "protocol": "native" or none
  std::optional<NativeAssistantTurn> native_assistant_turn;  // "nativeAssistantTurn"
  std::optional<std::vector<NativeToolResult>> native_tool_results;  // "nativeToolResults"

  Json write_json() const;
};

// Where the injected context stands in the history.
struct BindingCursor {
  std::optional<std::uint64_t> turn_index;  // "turnIndex", 0-based, not checked against the turns
  std::string role;                         // "role"
  std::optional<std::string> input;         // "input": the injected-context text

  Json write_json() const;
};

struct SessionState {
  std::optional<std::string> system_prompt;     // "systemPrompt"
  std::vector<Turn> turns;                      // "turns", oldest first
  std::vector<std::string> stack;               // "stack": root agent first, then active helpers
  std::optional<Json> initial_input;            // "initialInput": carried through unchanged
  std::optional<BindingCursor> binding_cursor;  // "bindingCursor"

  // The session document, indented by two spaces, without a final line feed. Our writer has no
  // failing case for these records, so the text is returned as is.
  std::string to_pretty_json() const;
  // How many containers that document nests on its longest path (json::nesting_depth of it),
  // found without writing it.
  std::size_t document_nesting() const;
  // A new state from a session document, or the reader's error with its position.
  static json::Expected<SessionState> from_json(std::string_view text);

  // ---- operations; each leaves every field it does not name untouched ----

  void push_turn(std::string input);
  void push_turn_with_parts(std::string input, std::vector<Json> parts);
  void set_system_prompt(std::string prompt);
  // The operations on the last turn discard their argument when there is no turn.
  void set_last_model_response(std::string response);
  // Removes the last turn when both its input and its response are empty texts.
  void drop_trailing_empty_turn();
  // Empties the last turn's answer (its response, protocol, native calls and results) and keeps
  // its input, so that the turn is answered again as if for the first time.
  void clear_last_answer();
  void push_native_tool_result(NativeToolResult result);
  void set_native_assistant_turn(NativeAssistantTurn assistant_turn);
  // Removes every turn and every stack entry; prompt, initial input and cursor stay.
  void clear();
};

// One executed call of a native turn, before it is tied to its call record.
struct NativeCallResult {
  std::optional<std::string> call_id;  // the provider's id of the call it answers, if it had one
  CallKind kind = CallKind::Tool;
  std::string canonical_name;
  Json arguments;
  Json result;
};

// The result records of a native turn's calls, in the order of `results`: each result answers
// the call it came from. A result with an id takes the call record of that id; a result without
// one takes the first record without an id, of the same kind and name, that no earlier result
// took (calls the provider sent without an id, and documents written before ids were kept). Each
// record answers at most once. Without a record the id is none and the provider name is rebuilt
// from the kind ("tool_call" and "search" give "tool_search"). Linear in calls and results: the
// records are indexed once.
std::vector<NativeToolResult> match_native_tool_results(std::span<const NativeToolCallRecord> calls,
                                                        std::vector<NativeCallResult> results);

}  // namespace tolvane::session
