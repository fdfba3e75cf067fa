#include "session/middleware_answer.h"

#include "json/access.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::session {
namespace {

using json::member;

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<Json> any_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

ProviderOverrides read_overrides(const Json& object) {
  return ProviderOverrides{
      .config = any_member(object, "config"),
      .provider = text_member(object, "provider"),
      .model = text_member(object, "model"),
      .url = text_member(object, "url"),
      .headers = any_member(object, "headers"),
      .api_key = text_member(object, "api_key"),
  };
}

std::optional<std::vector<std::string>> string_elements(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

std::string middleware_payload_text(const Json& payload) { return json::compact(payload); }

std::optional<Json> parse_middleware_answer(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

ErrorHookAnswer ErrorHookAnswer::from_value(const Json& answer) {
  ErrorHookAnswer out;
  if (!answer.is_object()) return out;
  const Json* swallow = member(answer, "swallow");
  out.swallow = swallow != nullptr && swallow->is_boolean() && swallow->get<bool>();
  out.force_start = text_member(answer, "forceStart");
  out.overrides = read_overrides(answer);
  return out;
}

LlmStartHookAnswer LlmStartHookAnswer::from_value(const Json& answer) {
  LlmStartHookAnswer out;
  if (answer.is_string()) {
    out.prompt = answer.get<std::string>();
  } else if (answer.is_object()) {
    out.prompt = text_member(answer, "prompt");
    out.stack = string_elements(answer, "stack");
    out.overrides = read_overrides(answer);
  }
  return out;
}

IntentHookAnswer IntentHookAnswer::from_value(const Json& answer) {
  if (!answer.is_object()) return {};
  const Json* skip = member(answer, "skip");
  if (skip != nullptr && skip->is_boolean() && skip->get<bool>()) {
    return {.kind = IntentHookAnswer::Kind::Skip, .result = nullptr};
  }
  if (const Json* result = member(answer, "result")) {
    return {.kind = IntentHookAnswer::Kind::Replace, .result = *result};
  }
  return {};
}

}  // namespace tolvane::session
