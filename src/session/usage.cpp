#include "session/usage.h"

#include <limits>
#include <utility>

#include "json/write.h"

namespace tolvane::session {
namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

const char* reason_text(FinishReason::Kind kind) {
  switch (kind) {
    case FinishReason::Kind::Stop: return "stop";
    case FinishReason::Kind::Length: return "length";
    case FinishReason::Kind::ToolCalls: return "tool_calls";
    case FinishReason::Kind::ContentFilter: return "content_filter";
    case FinishReason::Kind::Other: break;
  }
  return "";
}

}  // namespace

void TokenUsage::add(const TokenUsage& other) {
  prompt_tokens = saturating_add(prompt_tokens, other.prompt_tokens);
  completion_tokens = saturating_add(completion_tokens, other.completion_tokens);
  total_tokens = saturating_add(total_tokens, other.total_tokens);
  reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
  cached_tokens = saturating_add(cached_tokens, other.cached_tokens);
}

Json TokenUsage::to_json_value() const {
  Json out = Json::object();
  out["prompt_tokens"] = prompt_tokens;
  out["completion_tokens"] = completion_tokens;
  out["total_tokens"] = total_tokens;
  out["reasoning_tokens"] = reasoning_tokens;
  out["cached_tokens"] = cached_tokens;
  return out;
}

Json FinishReason::to_json_value() const {
  if (kind != Kind::Other) return reason_text(kind);
  Json out = Json::object();
  out["other"] = other;
  return out;
}

Json TurnMetadata::to_json_value() const {
  Json out = Json::object();
  out["turn_index"] = turn_index;
  out["usage"] = usage.to_json_value();
  out["finish_reason"] = finish_reason ? finish_reason->to_json_value() : Json(nullptr);
  out["model"] = model;
  return out;
}

void RunMetadata::record_turn(TurnMetadata turn) {
  aggregate.add(turn.usage);
  turns.push_back(std::move(turn));
}

Json RunMetadata::to_json_value() const {
  Json out = Json::object();
  out["aggregate"] = aggregate.to_json_value();
  Json list = Json::array();
  for (const TurnMetadata& turn : turns) list.push_back(turn.to_json_value());
  out["turns"] = std::move(list);
  return out;
}

// The text forms are the value forms written compactly, so the two never disagree.
void TokenUsage::write_json(std::string& out) const { json::write_compact(out, to_json_value()); }
void FinishReason::write_json(std::string& out) const { json::write_compact(out, to_json_value()); }
void TurnMetadata::write_json(std::string& out) const { json::write_compact(out, to_json_value()); }
void RunMetadata::write_json(std::string& out) const { json::write_compact(out, to_json_value()); }

}  // namespace tolvane::session
