#pragma once
// The steps of a run reported to the middleware hook, and their JSON payloads. The hook receives
// the payload as compact JSON text, so the member order here is part of the interface with Python.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"

namespace tolvane::session {

// Where in the agent hierarchy a step happens, and with which provider settings.
struct EventContext {
  std::string active_agent;                  // "activeAgent"
  std::vector<std::string> stack;            // "stack"
  std::string root_agent;                    // "rootAgent"
  std::optional<std::string> system_prompt;  // "systemPrompt", null when none
  std::optional<std::string> raw_block;      // "rawBlock", null when none
  // The provider settings of the call; each is written only when present.
  std::optional<std::string> model;     // "model"
  std::optional<std::string> provider;  // "provider"
  std::optional<Json> config;           // "config"
  std::optional<std::string> url;       // "url"
  std::optional<Json> headers;          // "headers"
  std::optional<std::string> api_key;   // "api_key"

  // Copies the record; a record given over is moved into the value instead.
  Json to_json_value() const&;
  Json to_json_value() &&;
};

struct RunStartPayload {
  Json session;
  EventContext context;
};
struct RunCompletePayload {
  Json session;
  EventContext context;
};
struct LlmStartPayload {
  std::string prompt;
  EventContext context;
};
struct LlmEndPayload {
  Json response;
  EventContext context;
};
struct IntentPayload {
  std::string name;
  EventContext context;
  Json value;
};
struct ErrorPayload {
  std::optional<Json> session;  // null when the export failed, and for failed tool calls
  EventContext context;
  Json error;                   // {"message"} or {"kind": "tool_error", "tool", "message"}
};

// One reported step: its payload decides the event's "type".
struct MiddlewareEvent {
  using Payload = std::variant<RunStartPayload, RunCompletePayload, LlmStartPayload, LlmEndPayload,
                               IntentPayload, ErrorPayload>;
  Payload payload;

  // "run_start", "run_complete", "llm_start", "llm_end", "intent" or "error".
  std::string_view type() const;
  // {"type": ..., then the payload's members in order}. Nothing here can fail to convert. An
  // event given over moves its payload into the value.
  Json to_json_value() const&;
  Json to_json_value() &&;
};

}  // namespace tolvane::session
