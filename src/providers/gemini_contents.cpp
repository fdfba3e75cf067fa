#include "providers/gemini_contents.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/access.h"
#include "providers/file_bytes.h"
#include "json/read.h"
#include "session/input_parts.h"
#include "session/provider_messages.h"
#include "text/base64.h"
#include "text/whitespace.h"

namespace tolvane::providers {
namespace {

using json::member;
using json::string_member;

using session::ChatMessage;
using session::ChatRole;

constexpr std::string_view kGeminiDefaultMime = "application/octet-stream";
constexpr std::string_view kUnnamedToolResult = "tool_result";

// What the last turn written was, for the alternation rule.
enum class Previous { None, Model, User, ToolResults };

Json gemini_text_part(std::string text) {
  Json part = Json::object();
  part["text"] = std::move(text);
  return part;
}

Json single_part(Json part) {
  Json parts = Json::array();
  parts.push_back(std::move(part));
  return parts;
}

Json acknowledged_parts() {
  return single_part(gemini_text_part(std::string(session::kAcknowledged)));
}

Json turn(std::string_view role, Json parts) {
  Json out = Json::object();
  out["role"] = role;
  out["parts"] = std::move(parts);
  return out;
}

// Objects are kept; anything else is wrapped, since Gemini's "response" must be an object.
Json output_object(Json value) {
  Json out = Json::object();
  out["output"] = std::move(value);
  return out;
}

Json inline_data(const std::string& mime, std::string data) {
  Json blob = Json::object();
  blob["mime_type"] = mime;
  blob["data"] = std::move(data);
  Json part = Json::object();
  part["inline_data"] = std::move(blob);
  return part;
}

Json file_data(const std::string& mime, const std::string& uri) {
  Json file = Json::object();
  file["mime_type"] = mime;
  file["file_uri"] = uri;
  Json part = Json::object();
  part["file_data"] = std::move(file);
  return part;
}

// An attachment by its inline data, the file at its path, its URL (or reference), else a text
// naming it.
Json attachment_part(const Json& part, const std::string& type) {
  const std::string* mime_member = string_member(part, "mimeType");
  const std::string mime = mime_member ? *mime_member : std::string(kGeminiDefaultMime);
  if (const std::string* data = string_member(part, "data")) {
    const std::string* encoding = string_member(part, "encoding");
    // Inline data is Base64 already unless it says it is plain text.
    if (encoding && (*encoding == "utf-8" || *encoding == "utf8")) {
      return inline_data(mime, text::base64_encode(*data));
    }
    return inline_data(mime, *data);
  }
  if (const std::string* path = string_member(part, "path")) {
    // An unreadable file falls through to the attachment's address or its label.
    if (auto bytes = read_file_bytes(*path)) return inline_data(mime, text::base64_encode(*bytes));
  }
  const Json* uri = member(part, "url");
  if (uri == nullptr) uri = member(part, "ref");
  if (uri != nullptr && uri->is_string()) {
    return file_data(mime, uri->get_ref<const std::string&>());
  }
  return gemini_text_part("[" + type + ": " + session::attachment_label(part) + "]");
}

// An empty text is no part: Gemini refuses a request with an empty text part.
std::optional<Json> input_part(const Json& part) {
  const std::string* type = string_member(part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "text") {
    const std::string* text = string_member(part, "text");
    if (text == nullptr || text->empty()) return std::nullopt;
    return gemini_text_part(*text);
  }
  if (*type == "file" || *type == "image" || *type == "audio" || *type == "video") {
    return attachment_part(part, *type);
  }
  return std::nullopt;
}

Json input_text_parts(std::string text) {
  Json parts = Json::array();
  if (!text.empty()) parts.push_back(gemini_text_part(std::move(text)));
  return parts;
}

// `origin`: what Gemini gave the call; its models refuse a history whose calls lost their
// thought signatures. The call's id stays home: the service refuses "id" in requests and pairs
// responses with calls by order and name.
std::optional<Json> function_call_part(const Json& call, const session::ToolCallOrigin* origin) {
  const Json* function = member(call, "function");
  if (function == nullptr) return std::nullopt;
  const std::string* name = string_member(*function, "name");
  Json args = Json::object();
  if (const Json* arguments = member(*function, "arguments")) {
    std::optional<Json> parsed;
    if (arguments->is_string()) {
      if (auto value = json::parse(arguments->get_ref<const std::string&>())) {
        parsed = std::move(*value);
      }
    }
    args = parsed ? std::move(*parsed) : *arguments;
  }
  Json body = Json::object();
  body["name"] = name ? *name : std::string();
  body["args"] = std::move(args);
  Json part = Json::object();
  part["functionCall"] = std::move(body);
  if (origin != nullptr && origin->thought_signature) {
    part["thoughtSignature"] = *origin->thought_signature;
  }
  return part;
}

Json assistant_parts(const ChatMessage& message) {
  std::string text = session::content_to_text(message);
  Json parts = Json::array();
  // "Acknowledged." is the placeholder of an empty answer; it never stands beside calls.
  if (!text::trim(text).empty() && text != session::kAcknowledged) {
    parts.push_back(gemini_text_part(std::move(text)));
  }
  if (message.tool_calls) {
    const std::vector<Json>& calls = *message.tool_calls;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const session::ToolCallOrigin* origin =
          k < message.tool_call_origins.size() ? &message.tool_call_origins[k] : nullptr;
      if (auto part = function_call_part(calls[k], origin)) parts.push_back(std::move(*part));
    }
  }
  if (parts.empty()) return acknowledged_parts();
  return parts;
}

Json function_response_part(const ChatMessage& message) {
  const std::optional<std::string>& name = message.name ? message.name : message.tool_call_id;
  std::string output = session::content_to_text(message);
  Json response;
  if (!name) {
    response = output_object(std::move(output));
  } else if (auto value = json::parse(output)) {
    response = value->is_object() ? std::move(*value) : output_object(std::move(*value));
  } else {
    response = output_object(std::move(output));
  }
  Json body = Json::object();
  body["name"] = name ? *name : std::string(kUnnamedToolResult);
  body["response"] = std::move(response);
  Json part = Json::object();
  part["functionResponse"] = std::move(body);
  return part;
}

bool is_acknowledged(const Json& parts) {
  return parts.size() == 1 && parts[0] == acknowledged_parts()[0];
}

// A model turn right after another (the user turn between them had nothing to send) joins it:
// Gemini refuses two turns of one role in a row. The placeholder gives way to what it stood for.
void join_model_turn(Json& previous, Json parts) {
  Json& kept = previous["parts"];
  if (is_acknowledged(parts)) return;
  if (is_acknowledged(kept)) {
    kept = std::move(parts);
    return;
  }
  for (Json& part : parts) kept.push_back(std::move(part));
}

}  // namespace

Json gemini_user_parts(const ChatMessage& message) {
  const session::MessageContent::Parts* parts = message.content.parts();
  if (parts == nullptr) return input_text_parts(session::content_to_text(message));
  Json out = Json::array();
  for (const Json& part : parts->parts) {
    if (auto converted = input_part(part)) out.push_back(std::move(*converted));
  }
  if (out.empty()) return input_text_parts(session::content_to_text(message));
  return out;
}

Json gemini_contents(std::span<const ChatMessage> messages) {
  Json out = Json::array();
  Previous previous = Previous::None;
  // The results of calls whose model turn was left out go with it.
  bool dropping_results = false;
  for (const ChatMessage& message : messages) {
    switch (message.role) {
      case ChatRole::System:
        break;
      case ChatRole::Assistant: {
        Json parts = assistant_parts(message);
        // The contents begin with a user turn; a history whose first input was empty has
        // nothing to put before its first answer, which is left out.
        dropping_results = previous == Previous::None;
        if (dropping_results) break;
        if (previous == Previous::Model) {
          join_model_turn(out.back(), std::move(parts));
          break;
        }
        out.push_back(turn("model", std::move(parts)));
        previous = Previous::Model;
        break;
      }
      case ChatRole::Tool:
        if (dropping_results) break;
        if (previous == Previous::ToolResults) {
          out.back()["parts"].push_back(function_response_part(message));
          break;
        }
        if (previous == Previous::User) out.push_back(turn("model", acknowledged_parts()));
        out.push_back(turn("user", single_part(function_response_part(message))));
        previous = Previous::ToolResults;
        break;
      case ChatRole::User: {
        dropping_results = false;
        Json parts = gemini_user_parts(message);
        if (parts.empty()) break;  // an empty input has nothing to send
        if (previous == Previous::User || previous == Previous::ToolResults) {
          out.push_back(turn("model", acknowledged_parts()));
        }
        out.push_back(turn("user", std::move(parts)));
        previous = Previous::User;
        break;
      }
    }
  }
  return out;
}

}  // namespace tolvane::providers
