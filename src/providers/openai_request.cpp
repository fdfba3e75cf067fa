#include "providers/openai_request.h"

#include <array>
#include <utility>

#include "providers/driver_headers.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::string_view kEmbeddingsPath = "/embeddings";

// Keys the chat body sets itself or consumes; the options never override them.
constexpr std::array<std::string_view, 6> kChatOwnKeys = {
    "model", "stream", "messages", "stream_options", kNativeToolsOption, kNativeOutputSchemaOption};

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  if (!base_url.ends_with(path)) url += path;
  return url;
}

bool is_chat_own_key(std::string_view key) {
  for (std::string_view own : kChatOwnKeys) {
    if (key == own) return true;
  }
  return false;
}

// The "url" option, when it is a text.
const std::string* url_option(const std::optional<Json>& options) {
  if (!options || !options->is_object()) return nullptr;
  const auto found = options->find("url");
  if (found == options->end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::string openai_chat_url(std::string_view base_url, const std::optional<Json>& options) {
  if (const std::string* url = url_option(options)) return *url;
  return endpoint_url(base_url, kChatPath);
}

Json openai_chat_body(std::string_view model, Json messages, const std::optional<Json>& options) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = Json::object({{"include_usage", true}});
  if (!options || !options->is_object()) return body;

  std::optional<Json> native_tools;
  if (const auto found = options->find(kNativeToolsOption);
      found != options->end() && found->is_array()) {
    native_tools = *found;
  }
  std::optional<Json> native_schema;
  if (const auto found = options->find(kNativeOutputSchemaOption); found != options->end()) {
    native_schema = *found;
  }
  const bool url_consumed = url_option(options) != nullptr;
  for (const auto& [key, value] : options->items()) {
    if (is_chat_own_key(key)) continue;
    // A "url" text addressed the request; OpenAI-compatible services refuse unknown body keys.
    if (url_consumed && key == "url") continue;
    body[key] = value;
  }
  if (native_tools) body["tools"] = std::move(*native_tools);
  if (native_schema) body["response_format"] = std::move(*native_schema);
  return body;
}

std::string openai_embeddings_url(std::string_view base_url) {
  return endpoint_url(base_url, kEmbeddingsPath);
}

Json openai_embeddings_body(std::string_view model, Json input,
                            const std::optional<Json>& options) {
  Json body = Json::object();
  body["model"] = model;
  body["input"] = std::move(input);
  if (!options || !options->is_object()) return body;
  for (const auto& [key, value] : options->items()) body[key] = value;
  return body;
}

std::vector<http::Header> openai_headers(const std::optional<Json>& headers, std::string_view key) {
  std::vector<http::Header> out = headers_from_json(headers);
  if (!http::has_header_named(out, "Authorization")) {
    out.push_back({"Authorization", "Bearer " + std::string(key)});
  }
  return out;
}

}  // namespace tolvane::providers
