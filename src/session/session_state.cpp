#include "session/session_state.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/depth.h"
#include "json/write.h"

namespace tolvane::session {
namespace {

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

template <class Record>
Json array_of(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& record : records) out.push_back(record.write_json());
  return out;
}

// The key of a call record by kind and name. The kind's length leads, so that no two pairs of
// texts share a key (a document's kind may hold any text).
std::string name_key(std::string_view kind, std::string_view name) {
  std::string key = std::to_string(kind.size());
  key += ':';
  key += kind;
  key += name;
  return key;
}

// Call records of one id, or of one kind and name, in call order; taken from the front.
struct RecordQueue {
  std::vector<const NativeToolCallRecord*> records;
  std::size_t next = 0;

  const NativeToolCallRecord* take() { return next < records.size() ? records[next++] : nullptr; }
};

// "tool_call" and "search" give "tool_search": the name a provider would have called.
std::string provider_name_for(std::string_view kind, std::string_view name) {
  constexpr std::string_view kCallEnding = "_call";
  if (kind.ends_with(kCallEnding)) kind.remove_suffix(kCallEnding.size());
  std::string out(kind);
  out += '_';
  out += name;
  return out;
}

}  // namespace

// ---- writing: the optional fields either become null or are left out, by record ----

Json NativeToolCallRecord::write_json() const {
  Json out = Json::object();
  out["id"] = or_null(id);
  out["provider_name"] = provider_name;
  out["canonical_name"] = canonical_name;
  out["action_kind"] = action_kind;
  out["arguments"] = arguments;
  if (thought_signature) out["thought_signature"] = *thought_signature;
  return out;
}

Json NativeToolResult::write_json() const {
  Json out = Json::object();
  out["call_id"] = or_null(call_id);
  out["provider_name"] = provider_name;
  out["canonical_name"] = canonical_name;
  out["action_kind"] = action_kind;
  out["arguments"] = arguments;
  out["result"] = result;
  return out;
}

Json NativeAssistantTurn::write_json() const {
  Json out = Json::object();
  out["text_content"] = or_null(text_content);
  out["tool_calls"] = array_of(tool_calls);
  out["structured_output"] = or_null(structured_output);
  return out;
}

Json Turn::write_json() const {
  Json out = Json::object();
  out["input"] = input;
  if (input_parts) out["inputParts"] = Json(*input_parts);
  out["model_response"] = model_response;
  if (protocol) out["protocol"] = *protocol;
  if (native_assistant_turn) out["nativeAssistantTurn"] = native_assistant_turn->write_json();
  if (native_tool_results) out["nativeToolResults"] = array_of(*native_tool_results);
  return out;
}

Json BindingCursor::write_json() const {
  Json out = Json::object();
  out["turnIndex"] = turn_index ? Json(*turn_index) : Json(nullptr);
  out["role"] = role;
  out["input"] = or_null(input);
  return out;
}

std::string SessionState::to_pretty_json() const {
  Json out = Json::object();
  out["systemPrompt"] = or_null(system_prompt);
  out["turns"] = array_of(turns);
  out["stack"] = Json(stack);
  out["initialInput"] = or_null(initial_input);
  if (binding_cursor) out["bindingCursor"] = binding_cursor->write_json();
  return json::pretty(out);
}

// Follows the writers above: the document holds "turns" and "stack" (two deep), a turn object is
// three deep, its "inputParts" and "nativeToolResults" arrays and its native assistant turn four,
// that turn's "tool_calls" five and each call six; values sit in the container that holds them.
std::size_t SessionState::document_nesting() const {
  std::size_t deepest = 2;
  const auto reach = [&](std::size_t containers) { deepest = std::max(deepest, containers); };
  const auto hold = [&](std::size_t containers, const Json& value) {
    reach(containers + json::nesting_depth(value));
  };
  if (initial_input) hold(1, *initial_input);
  for (const Turn& turn : turns) {
    reach(3);
    if (turn.input_parts) {
      reach(4);
      for (const Json& part : *turn.input_parts) hold(4, part);
    }
    if (turn.native_assistant_turn) {
      reach(5);
      for (const NativeToolCallRecord& call : turn.native_assistant_turn->tool_calls) {
        hold(6, call.arguments);
      }
      if (turn.native_assistant_turn->structured_output) {
        hold(4, *turn.native_assistant_turn->structured_output);
      }
    }
    if (turn.native_tool_results) {
      reach(4);
      for (const NativeToolResult& result : *turn.native_tool_results) {
        hold(5, result.arguments);
        hold(5, result.result);
      }
    }
  }
  return deepest;
}

// ---- operations ----

void SessionState::push_turn(std::string input) {
  Turn turn;
  turn.input = std::move(input);
  turns.push_back(std::move(turn));
}

void SessionState::push_turn_with_parts(std::string input, std::vector<Json> parts) {
  Turn turn;
  turn.input = std::move(input);
  turn.input_parts = std::move(parts);
  turns.push_back(std::move(turn));
}

void SessionState::set_system_prompt(std::string prompt) { system_prompt = std::move(prompt); }

void SessionState::set_last_model_response(std::string response) {
  if (!turns.empty()) turns.back().model_response = std::move(response);
}

void SessionState::drop_trailing_empty_turn() {
  if (!turns.empty() && turns.back().input.empty() && turns.back().model_response.empty()) {
    turns.pop_back();
  }
}

void SessionState::clear_last_answer() {
  if (turns.empty()) return;
  Turn& turn = turns.back();
  turn.model_response.clear();
  turn.protocol.reset();
  turn.native_assistant_turn.reset();
  turn.native_tool_results.reset();
}

void SessionState::push_native_tool_result(NativeToolResult result) {
  if (turns.empty()) return;
  auto& results = turns.back().native_tool_results;
  if (!results) results.emplace();
  results->push_back(std::move(result));
}

void SessionState::set_native_assistant_turn(NativeAssistantTurn assistant_turn) {
  if (!turns.empty()) turns.back().native_assistant_turn = std::move(assistant_turn);
}

void SessionState::clear() {
  turns.clear();
  stack.clear();
}

std::vector<NativeToolResult> match_native_tool_results(std::span<const NativeToolCallRecord> calls,
                                                        std::vector<NativeCallResult> results) {
  // The records still unanswered, by id and, for those without one, by kind and name; each
  // list in call order, taken from the front.
  std::unordered_map<std::string_view, RecordQueue> by_id;
  std::unordered_map<std::string, RecordQueue> by_name;
  for (const NativeToolCallRecord& call : calls) {
    if (call.id) {
      by_id[*call.id].records.push_back(&call);
    } else {
      by_name[name_key(call.action_kind, call.canonical_name)].records.push_back(&call);
    }
  }
  std::vector<NativeToolResult> out;
  out.reserve(results.size());
  for (NativeCallResult& done : results) {
    const std::string_view kind = call_intent_name(done.kind);
    const NativeToolCallRecord* match = nullptr;
    if (done.call_id) {
      const auto found = by_id.find(*done.call_id);
      if (found != by_id.end()) match = found->second.take();
    } else {
      const auto found = by_name.find(name_key(kind, done.canonical_name));
      if (found != by_name.end()) match = found->second.take();
    }
    NativeToolResult& record = out.emplace_back();
    record.call_id = match ? match->id : std::nullopt;
    record.provider_name =
        match ? match->provider_name : provider_name_for(kind, done.canonical_name);
    record.canonical_name = std::move(done.canonical_name);
    record.action_kind = kind;
    record.arguments = std::move(done.arguments);
    record.result = std::move(done.result);
  }
  return out;
}

}  // namespace tolvane::session
