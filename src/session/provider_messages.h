#pragma once
// The message lists handed to a driver before every model call, rebuilt from the session each
// time. The caller holds the session lock while a builder runs; the builders never change the
// session and the messages own copies of what they carry.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "session/chat_message.h"
#include "session/session_state.h"

namespace tolvane::session {

// The assistant text of a past turn whose response is empty and that made no calls.
inline constexpr std::string_view kNoResponse = "(no response)";

// The assistant message put after tool results that no answer of the model followed, before the
// next user message: services refuse a user message right after tool results. Gemini's contents
// also put it between two user turns.
inline constexpr std::string_view kAcknowledged = "Acknowledged.";

// The text of the turn a run input becomes: a string as it is, a valid part list as its
// description, anything else as its compact JSON text.
std::string input_to_text(const Json& input);

// Both lists end with the message the model answers, never with an assistant message: the last
// turn, while its response is empty, gives its user message alone.

// Block mode: tool calls and results travel as protocol blocks inside the turns' texts. The
// injected context, when it has more than white space and there is a turn, goes as a user message
// just before the last turn's input.
std::vector<ChatMessage> build_provider_messages(const SessionState& session,
                                                 const std::optional<std::string>& injected_context);

// Native tool calling: the assistant's calls and their results travel in the structured fields.
// The empty turn that follows a turn's tool results gives no user message, so the results are
// followed by the model's next answer or end the list; results that no answer followed (the run
// ended after them) get the "Acknowledged." assistant message before the next user message. An
// answer that is empty and made no calls reads "(no response)". A last turn counts as
// unanswered only while it holds no native calls or results either. Every result answers a call
// of its turn by id while one waits (see `RequestCallIds`).
std::vector<ChatMessage> build_native_provider_messages(const SessionState& session);

// The ids the calls of one request go by. A call keeps its own id. One without (Gemini gave
// none, or the document was written before ids were kept) goes by an id made up again for every
// request and stored nowhere: "call_{turn}_{position}", or, when a call of the request already
// goes by that (an imported session may hold a real id that reads like a made-up one), the first
// free of "call_{turn}_{position}_1", "_2", ... Every real id of the session counts as taken from
// the start, and each made-up id once given, so the same session gives each call the same id in
// every request; only a later turn's real id equal to a made-up one moves it. The result of a
// call without an id, matched to it within the turn, carries the same id.
class RequestCallIds {
 public:
  explicit RequestCallIds(const SessionState& session);

  // The ids of turn `turn_index`'s calls; asked once per turn, oldest first.
  std::vector<std::string> of_turn(std::size_t turn_index,
                                   std::span<const NativeToolCallRecord> records);

 private:
  std::unordered_set<std::string> taken_;
};

// The OpenAI-shaped "tool_calls" of a turn's records, under the ids `RequestCallIds` gave them.
std::vector<Json> tool_call_message_json(std::span<const std::string> ids,
                                         std::span<const NativeToolCallRecord> records);

}  // namespace tolvane::session
