#pragma once
// What goes to the middleware hook and what comes back. A run never fails because of its
// middleware: a payload that cannot be sent and an answer that cannot be read both count as no
// answer, and the readers ignore members of the wrong type one by one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tolvane::session {

// The payload as the hook receives it: compact JSON text, members in their stored order.
std::string middleware_payload_text(const Json& payload);

// The hook's answer text as one JSON value of any type (white space around it allowed), or no
// answer when the text is not exactly one JSON value.
std::optional<Json> parse_middleware_answer(std::string_view text);

// The provider settings an answer may override for the run's later model calls.
struct ProviderOverrides {
  std::optional<Json> config;          // "config": any JSON value, null included
  std::optional<std::string> provider;  // "provider"
  std::optional<std::string> model;     // "model"
  std::optional<std::string> url;       // "url"
  std::optional<Json> headers;          // "headers": any JSON value, null included
  std::optional<std::string> api_key;   // "api_key"
};

// The answer to an error event.
struct ErrorHookAnswer {
  bool swallow = false;                    // only a JSON boolean counts
  std::optional<std::string> force_start;  // "forceStart": "run_start" or "llm_start" act
  ProviderOverrides overrides;

  static ErrorHookAnswer from_value(const Json& answer);
};

// The answer to the llm_start event; a bare JSON string is a new prompt.
struct LlmStartHookAnswer {
  std::optional<std::string> prompt;               // replaces the last turn's input
  std::optional<std::vector<std::string>> stack;   // the string elements of a "stack" array
  ProviderOverrides overrides;

  static LlmStartHookAnswer from_value(const Json& answer);
};

// The answer to an intent event.
struct IntentHookAnswer {
  enum class Kind {
    None,     // nothing to apply
    Skip,     // do not execute the intent
    Replace,  // use `result` as the intent's result
  };
  Kind kind = Kind::None;
  Json result;  // Replace only; JSON null is a result like any other

  static IntentHookAnswer from_value(const Json& answer);
};

}  // namespace tolvane::session
