#include "providers/openai_chunk.h"

#include <utility>

#include "json/access.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::providers {
namespace {

using json::member;
using json::string_member;

using session::FinishReason;

// A non-negative integer, reduced to its low 32 bits.
std::optional<std::uint32_t> low_32_bits(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint32_t count(const Json* object, std::string_view key) {
  if (object == nullptr) return 0;
  return low_32_bits(member(*object, key)).value_or(0);
}

FinishReason finish_reason(const std::string& text) {
  if (text == "stop") return {FinishReason::Kind::Stop, {}};
  if (text == "length") return {FinishReason::Kind::Length, {}};
  if (text == "tool_calls") return {FinishReason::Kind::ToolCalls, {}};
  if (text == "content_filter") return {FinishReason::Kind::ContentFilter, {}};
  return FinishReason::Other(text);
}

void apply_tool_call_delta(const Json& delta, ToolCallMap& calls) {
  const std::uint32_t index = low_32_bits(member(delta, "index")).value_or(0);
  PartialToolCall& call = calls[index];
  if (const std::string* id = string_member(delta, "id")) call.id = *id;
  if (const Json* function = member(delta, "function")) {
    if (const std::string* name = string_member(*function, "name")) call.name = *name;
    if (const std::string* arguments = string_member(*function, "arguments")) {
      call.arguments += *arguments;
    }
  }
}

Json parsed_arguments(std::string text) {
  if (auto value = json::parse(text)) return std::move(*value);
  if (text.empty()) return Json::object();
  Json raw = Json::object();
  raw["_raw_arguments"] = std::move(text);
  return raw;
}

// Calls without both an id and a name cannot be answered, so they are dropped.
void drain_tool_calls(ToolCallMap& calls, std::vector<DriverEvent>& events) {
  for (auto& [index, call] : calls) {
    if (!call.id || !call.name) continue;
    events.push_back({DriverEvent::ToolCall{std::move(*call.name), std::move(call.id),
                                            parsed_arguments(std::move(call.arguments))}});
  }
  calls.clear();
}

void choice_events(const Json& choice, ToolCallMap& calls, std::vector<DriverEvent>& events) {
  if (const Json* delta = member(choice, "delta")) {
    if (const std::string* content = string_member(*delta, "content")) {
      events.push_back({DriverEvent::Text{*content}});
    }
    const Json* tool_calls = member(*delta, "tool_calls");
    if (tool_calls != nullptr && tool_calls->is_array()) {
      for (const Json& element : *tool_calls) apply_tool_call_delta(element, calls);
    }
  }
  if (const std::string* reason = string_member(choice, "finish_reason")) {
    events.push_back({DriverEvent::Finish{finish_reason(*reason)}});
    if (*reason == "tool_calls") drain_tool_calls(calls, events);
  }
}

}  // namespace

session::TokenUsage openai_usage(const Json& usage) {
  // The prompt-side details: "prompt_tokens_details" when the key is there (even when null),
  // else the "input_tokens_details" some compatible services send.
  const Json* prompt_details = usage.is_object() && usage.contains("prompt_tokens_details")
                                   ? member(usage, "prompt_tokens_details")
                                   : member(usage, "input_tokens_details");
  if (prompt_details != nullptr && !prompt_details->is_object()) prompt_details = nullptr;
  const Json* completion_details = member(usage, "completion_tokens_details");
  const bool reasoning_in_completion = completion_details != nullptr &&
                                       completion_details->is_object() &&
                                       completion_details->contains("reasoning_tokens");

  session::TokenUsage out;
  out.prompt_tokens = count(&usage, "prompt_tokens");
  out.completion_tokens = count(&usage, "completion_tokens");
  out.total_tokens = count(&usage, "total_tokens");
  out.cached_tokens = count(prompt_details, "cached_tokens");
  out.reasoning_tokens = reasoning_in_completion ? count(completion_details, "reasoning_tokens")
                                                 : count(prompt_details, "reasoning_tokens");
  return out;
}

std::optional<std::string> openai_stream_error(const Json& chunk) {
  const Json* error = member(chunk, "error");
  // Some compatible servers send "error": null beside a normal chunk; that reports nothing.
  if (error == nullptr || error->is_null()) return std::nullopt;
  const Json* message = member(*error, "message");
  return "OpenAI streaming error: " + json::compact(message != nullptr ? *message : *error);
}

void openai_chunk_events(const Json& chunk, ToolCallMap& calls, std::vector<DriverEvent>& events) {
  if (const Json* choices = member(chunk, "choices"); choices && choices->is_array() &&
                                                      !choices->empty()) {
    choice_events(choices->front(), calls, events);
  }
  if (const Json* usage = member(chunk, "usage")) {
    events.push_back({DriverEvent::Usage{openai_usage(*usage)}});
  }
}

}  // namespace tolvane::providers
