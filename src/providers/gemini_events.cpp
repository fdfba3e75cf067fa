#include "providers/gemini_events.h"

#include "json/access.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::providers {
namespace {

using json::member;
using json::string_member;

using session::FinishReason;

constexpr std::string_view kResponseError = "Gemini response error";

// The events take their texts and arguments out of the response rather than copy them: one
// chunk can hold an answer text of many megabytes.
Json* mutable_array_member(Json& object, std::string_view key) {
  Json* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

// A count is a non-negative integer, reduced to its low 32 bits; anything else counts 0.
std::uint32_t usage_count(const Json& usage, std::string_view key) {
  const Json* value = member(usage, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return 0;
}

session::TokenUsage gemini_usage(const Json& usage) {
  session::TokenUsage out;
  out.prompt_tokens = usage_count(usage, "promptTokenCount");
  out.completion_tokens = usage_count(usage, "candidatesTokenCount");
  out.total_tokens = usage_count(usage, "totalTokenCount");
  out.reasoning_tokens = usage_count(usage, "thoughtsTokenCount");
  // The service names the count "cachedContentTokenCount"; the shorter name is read only when
  // that is absent.
  out.cached_tokens = usage_count(usage, member(usage, "cachedContentTokenCount") != nullptr
                                             ? "cachedContentTokenCount"
                                             : "cachedTokenCount");
  return out;
}

FinishReason gemini_finish_reason(const std::string& text) {
  if (text == "STOP") return {FinishReason::Kind::Stop, {}};
  if (text == "MAX_TOKENS") return {FinishReason::Kind::Length, {}};
  if (text == "SAFETY" || text == "BLOCKLIST") return {FinishReason::Kind::ContentFilter, {}};
  return FinishReason::Other(text);
}

// The first candidate, when "candidates" is a non-empty array.
Json* first_candidate(Json& response) {
  Json* candidates = mutable_array_member(response, "candidates");
  return candidates != nullptr && !candidates->empty() ? &candidates->front() : nullptr;
}

// A part marked "thought": true is a summary of the model's reasoning (sent when the options ask
// for thoughts), not a piece of the answer.
bool is_thought(const Json& part) {
  const Json* thought = member(part, "thought");
  return thought != nullptr && thought->is_boolean() && thought->get<bool>();
}

void gemini_part_texts(Json& parts, std::vector<DriverEvent>& events) {
  for (Json& part : parts) {
    if (is_thought(part)) continue;
    if (std::string* text = string_member(part, "text")) {
      events.push_back({DriverEvent::Text{std::move(*text)}});
    }
  }
}

void gemini_function_calls(Json& parts, std::vector<DriverEvent>& events) {
  for (Json& part : parts) {
    Json* call = member(part, "functionCall");
    if (call == nullptr) continue;
    std::string* name = string_member(*call, "name");
    std::string* id = string_member(*call, "id");
    Json* args = member(*call, "args");
    // The signature stands beside "functionCall" on the part; of parallel calls only the first
    // part carries one.
    std::string* signature = string_member(part, "thoughtSignature");
    DriverEvent::ToolCall event{name ? std::move(*name) : std::string(),
                                id ? std::optional<std::string>(std::move(*id)) : std::nullopt,
                                args ? std::move(*args) : Json::object(),
                                signature ? std::optional<std::string>(std::move(*signature))
                                          : std::nullopt};
    events.push_back({std::move(event)});
  }
}

std::string* gemini_step_text(Json& step) {
  const std::string* type = string_member(step, "type");
  std::string* text = string_member(step, "text");
  if (type == nullptr || text == nullptr) return nullptr;
  if (*type != "output_text" && *type != "message" && *type != "text") return nullptr;
  return text;
}

void gemini_step_texts(Json& steps, std::vector<DriverEvent>& events) {
  for (Json& step : steps) {
    if (std::string* text = gemini_step_text(step)) {
      events.push_back({DriverEvent::Text{std::move(*text)}});
    }
  }
}

std::optional<DriverEvent> closing_event(const Json& response,
                                         std::optional<FinishReason> finish) {
  if (const Json* usage = member(response, "usageMetadata")) {
    return DriverEvent{DriverEvent::Done{std::move(finish), gemini_usage(*usage)}};
  }
  if (finish) return DriverEvent{DriverEvent::Finish{std::move(*finish)}};
  const Json* error = member(response, "error");
  const Json* message = error ? member(*error, "message") : nullptr;
  if (message == nullptr) return std::nullopt;
  const std::string text = message->is_string() ? message->get<std::string>()
                                                : std::string(kResponseError);
  return DriverEvent{DriverEvent::Text{"(error: " + text + ")"}};
}

}  // namespace

void append_gemini_events(Json&& response, std::vector<DriverEvent>& events) {
  Json* candidate = first_candidate(response);
  std::optional<FinishReason> finish;
  if (candidate != nullptr) {
    if (const std::string* reason = string_member(*candidate, "finishReason")) {
      finish = gemini_finish_reason(*reason);
    }
    Json* content = member(*candidate, "content");
    if (Json* parts = content ? mutable_array_member(*content, "parts") : nullptr) {
      gemini_part_texts(*parts, events);
      gemini_function_calls(*parts, events);
    }
  }
  if (Json* steps = mutable_array_member(response, "steps")) gemini_step_texts(*steps, events);
  if (auto closing = closing_event(response, std::move(finish))) {
    events.push_back(std::move(*closing));
  }
}

std::vector<DriverEvent> gemini_events(Json&& response) {
  std::vector<DriverEvent> events;
  append_gemini_events(std::move(response), events);
  return events;
}

}  // namespace tolvane::providers
