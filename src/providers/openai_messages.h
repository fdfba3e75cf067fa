#pragma once
// Provider-neutral chat messages as the "messages" of an OpenAI chat-completions request, with
// a user turn's input parts as OpenAI content parts.
#include <span>
#include <string>

#include "json/value.h"
#include "session/chat_message.h"

namespace tolvane::providers {

// One message object per message, in order. Never fails.
Json openai_messages(std::span<const session::ChatMessage> messages);

// The "content" of a user message: its text as a JSON string, or an array of content parts
// (text parts, and images as "image_url" parts); the flattened text when no part qualifies.
Json openai_content_parts(const session::ChatMessage& message);

}  // namespace tolvane::providers
