#include "session/middleware_event.h"

#include <array>

namespace tolvane::session {
namespace {

// Indexed like MiddlewareEvent::Payload.
constexpr std::array<std::string_view, 6> kEventTypes = {"run_start", "run_complete", "llm_start",
                                                         "llm_end",   "intent",       "error"};

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class T>
void put_if_present(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = *value;
}

void put_members(Json& out, const RunStartPayload& p) {
  out["session"] = p.session;
  out["context"] = p.context.to_json_value();
}
void put_members(Json& out, const RunCompletePayload& p) {
  out["session"] = p.session;
  out["context"] = p.context.to_json_value();
}
void put_members(Json& out, const LlmStartPayload& p) {
  out["prompt"] = p.prompt;
  out["context"] = p.context.to_json_value();
}
void put_members(Json& out, const LlmEndPayload& p) {
  out["response"] = p.response;
  out["context"] = p.context.to_json_value();
}
void put_members(Json& out, const IntentPayload& p) {
  out["name"] = p.name;
  out["context"] = p.context.to_json_value();
  out["value"] = p.value;
}
void put_members(Json& out, const ErrorPayload& p) {
  out["session"] = p.session ? *p.session : Json(nullptr);
  out["context"] = p.context.to_json_value();
  out["error"] = p.error;
}

}  // namespace

Json EventContext::to_json_value() const {
  Json out = Json::object();
  out["activeAgent"] = active_agent;
  out["stack"] = Json(stack);
  out["rootAgent"] = root_agent;
  out["systemPrompt"] = or_null(system_prompt);
  out["rawBlock"] = or_null(raw_block);
  put_if_present(out, "model", model);
  put_if_present(out, "provider", provider);
  put_if_present(out, "config", config);
  put_if_present(out, "url", url);
  put_if_present(out, "headers", headers);
  put_if_present(out, "api_key", api_key);
  return out;
}

std::string_view MiddlewareEvent::type() const { return kEventTypes[payload.index()]; }

Json MiddlewareEvent::to_json_value() const {
  Json out = Json::object();
  out["type"] = std::string(type());
  std::visit([&](const auto& p) { put_members(out, p); }, payload);
  return out;
}

}  // namespace tolvane::session
