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

// The model turn put between two user turns, which Gemini would otherwise refuse.
inline constexpr std::string_view kGeminiAcknowledged = "Acknowledged.";

// One {"role", "parts"} object per turn. System messages are left out (the request carries the
// first one as its system instruction). The results of consecutive tool messages share one
// "user" turn: Gemini refuses the answers to one turn's parallel calls when they are split.
// Never fails.
Json gemini_contents(std::span<const session::ChatMessage> messages);

}  // namespace tolvane::providers
