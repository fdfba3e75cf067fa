#pragma once
// One request whose whole answer is a JSON document (embeddings, unary generation): the texts
// around each failure differ between providers, the steps do not.
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "json/value.h"
#include "providers/driver.h"
#include "providers/http_client.h"

namespace tolvane::providers {

struct JsonCallTexts {
  std::string_view send_failed;   // prefix of a transport failure
  std::string_view api_error;     // "{api_error} ({status}): {body}" for a non-2xx status
  std::string_view parse_failed;  // prefix of an unreadable body
};

// Sends the request; a transport failure or a non-2xx status (with the first 64 KiB of the body
// it carried, marked when there was more) is the error. Only `send_failed` and `api_error` of
// the texts are used.
asio::awaitable<std::expected<http::Response, std::string>> post_checked(const http::Client& client,
                                                                         http::Request request,
                                                                         JsonCallTexts texts);

// The whole body of a response as one JSON document.
asio::awaitable<std::expected<Json, std::string>> read_json_body(http::Response& response,
                                                                 std::string_view parse_failed);

// Both of the above.
asio::awaitable<std::expected<Json, std::string>> post_for_json(const http::Client& client,
                                                                http::Request request,
                                                                JsonCallTexts texts);

// The numbers of a JSON array narrowed to 32 bits; anything else in it counts as 0.
Embedding to_embedding(const Json& array);

}  // namespace tolvane::providers
