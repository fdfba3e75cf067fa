#include "providers/openai_messages.h"

#include <optional>
#include <string_view>

#include "json/access.h"
#include "providers/file_bytes.h"
#include "session/input_parts.h"
#include "text/base64.h"

namespace tolvane::providers {
namespace {

using json::string_member;

using session::ChatMessage;
using session::ChatRole;

constexpr std::string_view kDefaultMime = "application/octet-stream";

Json text_part(std::string text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

// The image's URL: its "url"; else a data URL of its inline "data" or of the file at "path".
std::optional<std::string> image_url(const Json& part) {
  if (const std::string* url = string_member(part, "url")) return *url;
  const std::string* mime_member = string_member(part, "mimeType");
  const std::string mime = mime_member ? *mime_member : std::string(kDefaultMime);
  const std::string prefix = "data:" + mime + ";base64,";
  if (const std::string* data = string_member(part, "data")) {
    const std::string* encoding = string_member(part, "encoding");
    // Inline data is Base64 already unless it says it is plain text.
    if (encoding && (*encoding == "utf-8" || *encoding == "utf8")) {
      return prefix + text::base64_encode(*data);
    }
    return prefix + *data;
  }
  if (const std::string* path = string_member(part, "path")) {
    if (auto bytes = read_file_bytes(*path)) return prefix + text::base64_encode(*bytes);
  }
  return std::nullopt;
}

std::optional<Json> content_part(const Json& part) {
  const std::string* type = string_member(part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "text") {
    if (const std::string* text = string_member(part, "text")) return text_part(*text);
    return std::nullopt;
  }
  if (*type == "image") {
    auto url = image_url(part);
    if (!url) return text_part("[image: " + session::attachment_label(part) + "]");
    Json image = Json::object();
    image["url"] = std::move(*url);
    if (const std::string* detail = string_member(part, "detail")) image["detail"] = *detail;
    Json out = Json::object();
    out["type"] = "image_url";
    out["image_url"] = std::move(image);
    return out;
  }
  if (*type == "file" || *type == "audio" || *type == "video") {
    return text_part("[" + *type + ": " + session::attachment_label(part) + "]");
  }
  return std::nullopt;
}

Json message_object(std::string_view role, Json content) {
  Json out = Json::object();
  out["role"] = role;
  out["content"] = std::move(content);
  return out;
}

Json openai_message(const ChatMessage& message) {
  switch (message.role) {
    case ChatRole::System:
      return message_object("system", session::content_to_text(message));
    case ChatRole::User:
      return message_object("user", openai_content_parts(message));
    case ChatRole::Assistant: {
      Json out = message_object("assistant", session::content_to_text(message));
      if (message.tool_calls) out["tool_calls"] = Json(*message.tool_calls);
      return out;
    }
    case ChatRole::Tool:
      break;
  }
  // A tool result that cannot name its call would be refused as a tool message; it goes to the
  // model as user text instead.
  if (!message.tool_call_id) return message_object("user", session::content_to_text(message));
  Json out = message_object("tool", session::content_to_text(message));
  out["tool_call_id"] = *message.tool_call_id;
  return out;
}

}  // namespace

Json openai_content_parts(const ChatMessage& message) {
  const session::MessageContent::Parts* parts = message.content.parts();
  if (parts == nullptr) return message.content.text()->text;
  Json out = Json::array();
  for (const Json& part : parts->parts) {
    if (auto converted = content_part(part)) out.push_back(std::move(*converted));
  }
  if (out.empty()) return session::content_to_text(message);
  return out;
}

Json openai_messages(std::span<const ChatMessage> messages) {
  Json out = Json::array();
  for (const ChatMessage& message : messages) out.push_back(openai_message(message));
  return out;
}

}  // namespace tolvane::providers
