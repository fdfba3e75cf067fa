#pragma once
// The requests of the OpenAI-compatible driver: URLs, JSON bodies (their key order is part of
// the protocol) and headers, built from a call's arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "providers/http_headers.h"

namespace tolvane::providers {

// The option keys a chat call carries the native tool-calling declarations in.
inline constexpr std::string_view kNativeToolsOption = "tolvane_native_tools";
inline constexpr std::string_view kNativeOutputSchemaOption = "tolvane_native_output_schema";

// `base_url` without trailing slashes, with "/chat/completions" appended unless it ends so; an
// option "url" that is a text replaces it entirely.
std::string openai_chat_url(std::string_view base_url, const std::optional<Json>& options);

// {"model", "messages", "stream": true, "stream_options": {"include_usage": true}}, then the
// options in their order (the driver's own keys skipped, a key already present replaced in
// place), then "tools" and "response_format" from the native options.
Json openai_chat_body(std::string_view model, Json messages, const std::optional<Json>& options);

// `base_url` without trailing slashes, with "/embeddings" appended unless it ends so.
std::string openai_embeddings_url(std::string_view base_url);

// {"model", "input"}, then every option in order, a key already present replaced in place.
Json openai_embeddings_body(std::string_view model, Json input,
                            const std::optional<Json>& options);

// The caller's headers in order, then "Authorization: Bearer {key}" unless they already hold an
// authorization header, whatever the case of its name (a second one would be ambiguous).
std::vector<http::Header> openai_headers(const std::optional<Json>& headers, std::string_view key);

}  // namespace tolvane::providers
