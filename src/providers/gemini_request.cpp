#include "providers/gemini_request.h"

#include <array>
#include <utility>

#include "json/access.h"
#include "providers/driver_headers.h"
#include "providers/gemini_contents.h"
#include "providers/openai_request.h"

namespace tolvane::providers {
namespace {

using json::member;

// Option keys that are the request's own business or carry the native declarations; they never
// become generation settings.
constexpr std::array<std::string_view, 7> kWithheldOptions = {
    "model", "tools", "contents", "toolConfig", "systemInstruction", kNativeToolsOption,
    kNativeOutputSchemaOption};

bool is_withheld(std::string_view key) {
  for (std::string_view withheld : kWithheldOptions) {
    if (key == withheld) return true;
  }
  return false;
}

// The "url" option, when it is a text.
const std::string* gemini_url_option(const Json& options) {
  const Json* url = member(options, "url");
  return url != nullptr && url->is_string() ? &url->get_ref<const std::string&>() : nullptr;
}

std::string models_url(std::string_view base_url, std::string_view model,
                       std::string_view method) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/v1beta/models/";
  url += model;
  url += method;
  return url;
}

bool contains_ascii_lowered(std::string_view text, std::string_view needle) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(needle) != std::string::npos;
}

Json text_parts(std::string text) {
  Json part = Json::object();
  part["text"] = std::move(text);
  Json list = Json::array();
  list.push_back(std::move(part));
  Json parts = Json::object();
  parts["parts"] = std::move(list);
  return parts;
}

std::optional<Json> generation_config(const Json& options) {
  Json config = Json::object();
  const bool url_consumed = gemini_url_option(options) != nullptr;
  for (const auto& [key, value] : options.items()) {
    if (is_withheld(key)) continue;
    // A "url" text addressed the request; Gemini refuses generation settings it does not know.
    if (url_consumed && key == "url") continue;
    config[key] = value;
  }
  // The output declaration is a set of generation settings ("responseMimeType" and
  // "responseJsonSchema"); a setting of the same name keeps its place and takes its value.
  const Json* format = member(options, kNativeOutputSchemaOption);
  if (format != nullptr && format->is_object()) {
    for (const auto& [key, value] : format->items()) config[key] = value;
  }
  if (config.empty()) return std::nullopt;
  return config;
}

}  // namespace

bool gemini_uses_unary(std::string_view model) {
  return contains_ascii_lowered(model, "-image") || contains_ascii_lowered(model, "image-preview");
}

std::string gemini_chat_url(std::string_view base_url, std::string_view model, bool unary,
                            const std::optional<Json>& options) {
  if (const std::string* url = options ? gemini_url_option(*options) : nullptr) return *url;
  return models_url(base_url, model,
                    unary ? ":generateContent" : ":streamGenerateContent?alt=sse");
}

Json gemini_chat_body(std::span<const session::ChatMessage> messages,
                      const std::optional<Json>& options) {
  Json body = Json::object();
  for (const session::ChatMessage& message : messages) {
    if (message.role != session::ChatRole::System) continue;
    // An empty prompt is no instruction: Gemini refuses an empty text part.
    std::string prompt = session::content_to_text(message);
    if (!prompt.empty()) body["system_instruction"] = text_parts(std::move(prompt));
    break;
  }
  body["contents"] = gemini_contents(messages);
  if (!options || !options->is_object()) return body;
  if (const Json* tools = member(*options, kNativeToolsOption); tools && tools->is_array()) {
    body["tools"] = *tools;
  }
  if (auto config = generation_config(*options)) body["generationConfig"] = std::move(*config);
  return body;
}

std::string gemini_embed_url(std::string_view base_url, std::string_view model, bool batch) {
  return models_url(base_url, model, batch ? ":batchEmbedContents" : ":embedContent");
}

Json gemini_batch_embed_request(std::string_view model, std::string_view text,
                                const std::optional<Json>& options) {
  Json request = Json::object();
  request["model"] = "models/" + std::string(model);
  request["content"] = text_parts(std::string(text));
  if (!options || !options->is_object()) return request;
  for (const auto& [key, value] : options->items()) request[key] = value;
  return request;
}

Json gemini_batch_embed_body(std::string_view model, std::span<const std::string> texts,
                             const std::optional<Json>& options) {
  Json requests = Json::array();
  for (const std::string& text : texts) {
    requests.push_back(gemini_batch_embed_request(model, text, options));
  }
  Json body = Json::object();
  body["requests"] = std::move(requests);
  return body;
}

std::vector<http::Header> gemini_headers(const std::optional<Json>& headers, std::string_view key) {
  std::vector<http::Header> out = headers_from_json(headers);
  if (!http::has_header_named(out, kGeminiKeyHeader)) {
    out.push_back({std::string(kGeminiKeyHeader), std::string(key)});
  }
  return out;
}

}  // namespace tolvane::providers
