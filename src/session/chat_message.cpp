#include "session/chat_message.h"

#include "session/input_parts.h"

namespace tolvane::session {

std::string content_to_text(const ChatMessage& message) {
  if (const MessageContent::Text* text = message.content.text()) return text->text;
  return describe_input_parts(message.content.parts()->parts);
}

}  // namespace tolvane::session
