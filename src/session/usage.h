#pragma once
// Token counts and finish reasons per model call, and their sum over an engine's runs. Only
// written as JSON, never read back; the value form goes into other payloads, the text form is
// what get_metadata returns. Both keep the same keys in the same order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace tolvane::session {

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;

  // Adds each count, stopping at the largest count rather than wrapping round.
  void add(const TokenUsage& other);

  Json to_json_value() const;
  void write_json(std::string& out) const;
};

// Why the model stopped: "stop", "length", "tool_calls", "content_filter", or {"other": text}.
struct FinishReason {
  enum class Kind { Stop, Length, ToolCalls, ContentFilter, Other };
  Kind kind = Kind::Stop;
  std::string other;  // Other only

  static FinishReason Other(std::string text) { return {Kind::Other, std::move(text)}; }

  Json to_json_value() const;
  void write_json(std::string& out) const;
};

// One model call: the number of the turn-loop pass, its counts, its reason and its model.
struct TurnMetadata {
  std::uint64_t turn_index = 0;
  TokenUsage usage;
  std::optional<FinishReason> finish_reason;  // written as null when absent
  std::string model;

  Json to_json_value() const;
  void write_json(std::string& out) const;
};

struct RunMetadata {
  TokenUsage aggregate;
  std::vector<TurnMetadata> turns;

  // Adds the turn's counts to the aggregate and appends the turn.
  void record_turn(TurnMetadata turn);

  Json to_json_value() const;
  void write_json(std::string& out) const;
};

}  // namespace tolvane::session
