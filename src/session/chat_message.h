#pragma once
// The provider-neutral chat message: what the message-list builders make from the session and
// what every driver reads. Messages own copies of their texts and values, so a list outlives the
// session lock it was built under.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"

namespace tolvane::session {

enum class ChatRole { System, User, Assistant, Tool };

// One text, or the input parts of a user turn.
class MessageContent {
 public:
  struct Text {
    std::string text;
  };
  struct Parts {
    std::vector<Json> parts;
  };

  MessageContent(Text text) : value_(std::move(text)) {}     // NOLINT: implicit on purpose
  MessageContent(Parts parts) : value_(std::move(parts)) {}  // NOLINT: implicit on purpose

  const Text* text() const { return std::get_if<Text>(&value_); }
  const Parts* parts() const { return std::get_if<Parts>(&value_); }

 private:
  std::variant<Text, Parts> value_;
};

// What a provider gave one tool call beyond the OpenAI shape of `ChatMessage::tool_calls`, so
// that the call goes back to it as it came.
struct ToolCallOrigin {
  std::optional<std::string> thought_signature;  // Gemini's, on the call it came with
};

struct ChatMessage {
  ChatRole role;
  MessageContent content;
  // On an assistant message of a native turn with calls, never empty: objects with "id", "type"
  // "function" and "function" {"name", "arguments" as compact JSON text}.
  std::optional<std::vector<Json>> tool_calls{};
  std::optional<std::string> tool_call_id{};  // on a tool message, when the call had an id
  std::optional<std::string> name{};          // on a tool message: the provider's tool name
  // Beside `tool_calls`, one per call in the same order; the OpenAI writer never reads it.
  std::vector<ToolCallOrigin> tool_call_origins{};
};

// The content as one text: a text as it is, parts described one line each as
// `describe_input_parts` does. Never fails.
std::string content_to_text(const ChatMessage& message);

}  // namespace tolvane::session
