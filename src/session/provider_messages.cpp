#include "session/provider_messages.h"

#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/write.h"
#include "session/input_parts.h"
#include "text/whitespace.h"

namespace tolvane::session {
namespace {

ChatMessage text_message(ChatRole role, std::string text) {
  return ChatMessage{.role = role, .content = MessageContent::Text{std::move(text)}};
}

void push_system_prompt(const SessionState& session, std::vector<ChatMessage>& out) {
  if (session.system_prompt) out.push_back(text_message(ChatRole::System, *session.system_prompt));
}

ChatMessage user_message(const Turn& turn) {
  if (turn.input_parts) {
    return ChatMessage{.role = ChatRole::User, .content = MessageContent::Parts{*turn.input_parts}};
  }
  return text_message(ChatRole::User, turn.input);
}

// Native mode answers with the assistant turn's own text when it kept one, else the response.
// An answer with neither text nor calls (its run was cancelled, or its failure swallowed) is
// the placeholder: services refuse an assistant message with no content and no calls.
std::string native_answer_text(const Turn& turn, bool has_calls) {
  const std::string& text = turn.native_assistant_turn && turn.native_assistant_turn->text_content
                                ? *turn.native_assistant_turn->text_content
                                : turn.model_response;
  if (text.empty() && !has_calls) return std::string(kNoResponse);
  return text;
}

ChatMessage tool_message(const NativeToolResult& result, std::optional<std::string> call_id) {
  ChatMessage message = text_message(ChatRole::Tool, json::compact(result.result));
  message.tool_call_id = std::move(call_id);
  message.name = result.provider_name;
  return message;
}

// The id each result of a turn answers. A result that kept its call's id answers that call. One
// without (its call had none: Gemini gave none, or the document was written before ids were
// kept) takes a call of the turn that no result answers yet: the first of the same name, else
// the first in call order, whose id (its own, or the one made up for it) it then carries. A
// tool message without an id cannot stand as one, and a call left waiting is refused.
std::vector<std::optional<std::string>> result_call_ids(
    std::span<const std::string> call_ids, std::span<const NativeToolCallRecord> calls,
    std::span<const NativeToolResult> results) {
  std::vector<std::optional<std::string>> out;
  out.reserve(results.size());
  std::unordered_set<std::string_view> answered;
  for (const NativeToolResult& result : results) {
    if (result.call_id) answered.insert(*result.call_id);
  }
  if (answered.size() == results.size()) {  // every result kept its call's id: the usual case
    for (const NativeToolResult& result : results) out.push_back(result.call_id);
    return out;
  }
  std::vector<bool> taken(calls.size(), false);
  std::unordered_map<std::string_view, std::deque<std::size_t>> waiting_by_name;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (answered.contains(call_ids[k])) {
      taken[k] = true;
    } else {
      waiting_by_name[calls[k].provider_name].push_back(k);
    }
  }
  std::size_t next_waiting = 0;
  const auto take = [&](std::size_t k) {
    taken[k] = true;
    return std::optional<std::string>(call_ids[k]);
  };
  for (const NativeToolResult& result : results) {
    if (result.call_id) {
      out.push_back(result.call_id);
      continue;
    }
    std::optional<std::string> id;
    const auto same_name = waiting_by_name.find(result.provider_name);
    if (same_name != waiting_by_name.end()) {
      std::deque<std::size_t>& queue = same_name->second;
      while (!queue.empty() && taken[queue.front()]) queue.pop_front();
      if (!queue.empty()) {
        id = take(queue.front());
        queue.pop_front();
      }
    }
    if (!id) {
      while (next_waiting < calls.size() && taken[next_waiting]) ++next_waiting;
      if (next_waiting < calls.size()) id = take(next_waiting);
    }
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<ToolCallOrigin> tool_call_origins(std::span<const NativeToolCallRecord> records) {
  std::vector<ToolCallOrigin> out;
  out.reserve(records.size());
  for (const NativeToolCallRecord& record : records) out.push_back({record.thought_signature});
  return out;
}

// The turn the coming call answers: the last one, with nothing of its answer stored yet. It
// gives its user message alone, so the request ends with it: a trailing assistant message is
// continued as the start of the answer by some servers and refused by others.
bool awaits_answer(const SessionState& session, std::size_t t) {
  return t + 1 == session.turns.size() && session.turns[t].model_response.empty();
}

bool awaits_native_answer(const SessionState& session, std::size_t t) {
  const Turn& turn = session.turns[t];
  return awaits_answer(session, t) && !turn.native_assistant_turn && !turn.native_tool_results;
}

// The empty turn the loop adds after a turn's tool results. It carries no words of the user:
// the results go straight to the model, whose next answer follows them (an empty user message
// after tool messages is refused by some services).
bool is_native_continuation(const SessionState& session, std::size_t t) {
  const Turn& turn = session.turns[t];
  if (t == 0 || !turn.input.empty() || turn.input_parts) return false;
  const auto& previous_results = session.turns[t - 1].native_tool_results;
  return previous_results && !previous_results->empty();
}

}  // namespace

std::string input_to_text(const Json& input) {
  if (input.is_string()) return input.get<std::string>();
  if (input.is_array()) {
    const auto& items = input.get_ref<const Json::array_t&>();
    if (input_parts_are_valid(items)) return describe_input_parts(items);
  }
  return json::compact(input);
}

std::vector<ChatMessage> build_provider_messages(const SessionState& session,
                                                 const std::optional<std::string>& injected_context) {
  const bool inject = injected_context && !text::trim(*injected_context).empty() &&
                      !session.turns.empty();
  const std::size_t insertion_point = session.turns.size() - 1;  // read only when injecting

  std::vector<ChatMessage> out;
  out.reserve(2 * session.turns.size() + 2);
  push_system_prompt(session, out);
  for (std::size_t t = 0; t < session.turns.size(); ++t) {
    const Turn& turn = session.turns[t];
    if (inject && t == insertion_point) out.push_back(text_message(ChatRole::User, *injected_context));
    out.push_back(user_message(turn));
    if (awaits_answer(session, t)) break;
    out.push_back(text_message(ChatRole::Assistant, turn.model_response.empty()
                                                        ? std::string(kNoResponse)
                                                        : turn.model_response));
  }
  return out;
}

std::vector<ChatMessage> build_native_provider_messages(const SessionState& session) {
  std::vector<ChatMessage> out;
  out.reserve(2 * session.turns.size() + 1);
  push_system_prompt(session, out);
  RequestCallIds call_ids(session);
  for (std::size_t t = 0; t < session.turns.size(); ++t) {
    const Turn& turn = session.turns[t];
    if (!is_native_continuation(session, t)) {
      // Results the run ended after (all calls skipped, a hand-off to the user) are followed
      // by the placeholder answer: a user message never comes right after tool results.
      if (!out.empty() && out.back().role == ChatRole::Tool) {
        out.push_back(text_message(ChatRole::Assistant, std::string(kAcknowledged)));
      }
      out.push_back(user_message(turn));
    }
    if (awaits_native_answer(session, t)) break;
    const bool has_calls =
        turn.native_assistant_turn && !turn.native_assistant_turn->tool_calls.empty();
    ChatMessage answer = text_message(ChatRole::Assistant, native_answer_text(turn, has_calls));
    std::span<const NativeToolCallRecord> records;
    std::vector<std::string> ids;
    if (has_calls) {
      records = turn.native_assistant_turn->tool_calls;
      ids = call_ids.of_turn(t, records);
      answer.tool_calls = tool_call_message_json(ids, records);
      answer.tool_call_origins = tool_call_origins(records);
    }
    out.push_back(std::move(answer));
    if (turn.native_tool_results) {
      const std::vector<NativeToolResult>& results = *turn.native_tool_results;
      std::vector<std::optional<std::string>> answered = result_call_ids(ids, records, results);
      for (std::size_t r = 0; r < results.size(); ++r) {
        out.push_back(tool_message(results[r], std::move(answered[r])));
      }
    }
  }
  return out;
}

RequestCallIds::RequestCallIds(const SessionState& session) {
  for (const Turn& turn : session.turns) {
    if (!turn.native_assistant_turn) continue;
    for (const NativeToolCallRecord& record : turn.native_assistant_turn->tool_calls) {
      if (record.id) taken_.insert(*record.id);
    }
  }
}

// Each candidate names one turn and position, so no two calls ever try the same one: a try
// fails only on a real id, and each real id fails one try at most. A request makes at most as
// many tries as it has calls and ids together.
std::vector<std::string> RequestCallIds::of_turn(std::size_t turn_index,
                                                 std::span<const NativeToolCallRecord> records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].id) {
      out.push_back(*records[k].id);
      continue;
    }
    const std::string natural = "call_" + std::to_string(turn_index) + "_" + std::to_string(k);
    std::string id = natural;
    for (std::size_t n = 1; taken_.contains(id); ++n) id = natural + "_" + std::to_string(n);
    taken_.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<Json> tool_call_message_json(std::span<const std::string> ids,
                                         std::span<const NativeToolCallRecord> records) {
  std::vector<Json> out;
  out.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const NativeToolCallRecord& record = records[k];
    Json call = Json::object();
    call["id"] = ids[k];
    call["type"] = "function";
    Json function = Json::object();
    function["name"] = record.provider_name;
    function["arguments"] = json::compact(record.arguments);
    call["function"] = std::move(function);
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace tolvane::session
