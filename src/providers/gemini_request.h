#pragma once
// The requests of the Gemini driver: endpoint URLs, JSON bodies (their key order is part of the
// protocol) and headers, built from a call's arguments.
//
// The API key travels in the "x-goog-api-key" header, never in a URL: URLs end up in proxy logs,
// error texts and crash reports far more often than header values do.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "providers/http_headers.h"
#include "session/chat_message.h"

namespace tolvane::providers {

// Gemini's public endpoint (scheme and host), used when the driver is given no base URL.
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiKeyHeader = "x-goog-api-key";

// Whether the model answers through the unary "generateContent" method rather than the streamed
// one: image-generation models, whose names hold "-image" or "image-preview" (ASCII letters
// compared without case).
bool gemini_uses_unary(std::string_view model);

// An option "url" that is a text, verbatim; else `base_url` (without trailing slashes) followed
// by "/v1beta/models/{model}:generateContent" on the unary way or
// "/v1beta/models/{model}:streamGenerateContent?alt=sse" on the streamed way. The model name is
// inserted as it is.
std::string gemini_chat_url(std::string_view base_url, std::string_view model, bool unary,
                            const std::optional<Json>& options);

// {"system_instruction" (the first system message), "contents", "tools" (the native tool
// declarations), "generationConfig" (the other options, then the settings of the native output
// declaration when it is an object)}, each key only under its condition.
Json gemini_chat_body(std::span<const session::ChatMessage> messages,
                      const std::optional<Json>& options);

// `base_url` (without trailing slashes) followed by "/v1beta/models/{model}:embedContent", or
// ":batchEmbedContents" for a batch.
std::string gemini_embed_url(std::string_view base_url, std::string_view model, bool batch);

// One embedding request: {"model": "models/{model}", "content": {"parts": [{"text": text}]}},
// then every option in order, a key already present replaced in place. Also the whole body of a
// single embedding.
Json gemini_batch_embed_request(std::string_view model, std::string_view text,
                                const std::optional<Json>& options);

// {"requests": [one request per text, in order]}.
Json gemini_batch_embed_body(std::string_view model, std::span<const std::string> texts,
                             const std::optional<Json>& options);

// The caller's headers in order, then the key header unless they already hold it, whatever the
// case of its name. The key is sent even when empty.
std::vector<http::Header> gemini_headers(const std::optional<Json>& headers, std::string_view key);

}  // namespace tolvane::providers
