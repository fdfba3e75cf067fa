#pragma once
// Provider-neutral chat messages as the "contents" of a Gemini request: alternating "user" and
// "model" turns, with tool calls as "functionCall" parts (with the thought signature Gemini gave
// them), tool results as "functionResponse" parts and a user's attachments as "inline_data" or
// "file_data" parts. No part carries a call id: Gemini refuses the field in requests and pairs
// responses with calls by order and name.
#include <span>
#include <string_view>

#include "json/value.h"
#include "session/chat_message.h"

namespace tolvane::providers {

// One {"role", "parts"} object per turn. System messages are left out (the request carries the
// first one as its system instruction). The results of consecutive tool messages share one
// "user" turn: Gemini refuses the answers to one turn's parallel calls when they are split.
// No part is an empty text and no turn is without parts, both of which Gemini refuses: an
// empty input gives no turn, the model turns around it join, and answers before the first
// input with anything to send are left out, so the turns still begin with a user turn and
// alternate. Never fails.
Json gemini_contents(std::span<const session::ChatMessage> messages);

// The parts a user message gives; none for an empty input.
Json gemini_user_parts(const session::ChatMessage& message);

}  // namespace tolvane::providers
