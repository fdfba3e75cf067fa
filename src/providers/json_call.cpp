#include "providers/json_call.h"

#include <utility>

#include "json/read.h"
#include "providers/http_status.h"

namespace tolvane::providers {

asio::awaitable<std::expected<http::Response, std::string>> post_checked(const http::Client& client,
                                                                         http::Request request,
                                                                         JsonCallTexts texts) {
  auto response = co_await client.post_json(std::move(request));
  if (!response) co_return std::unexpected(std::string(texts.send_failed) + response.error());
  if (response->status() < 200 || response->status() > 299) {
    const std::string body = co_await response->read_text();
    co_return std::unexpected(std::string(texts.api_error) + " (" +
                              http::status_text(response->status()) + "): " + body);
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<Json, std::string>> read_json_body(http::Response& response,
                                                                 std::string_view parse_failed) {
  auto body = co_await response.read_body();
  if (!body) co_return std::unexpected(std::string(parse_failed) + body.error());
  auto value = json::parse(*body);
  if (!value) co_return std::unexpected(std::string(parse_failed) + value.error().to_string());
  co_return std::move(*value);
}

asio::awaitable<std::expected<Json, std::string>> post_for_json(const http::Client& client,
                                                                http::Request request,
                                                                JsonCallTexts texts) {
  auto response = co_await post_checked(client, std::move(request), texts);
  if (!response) co_return std::unexpected(std::move(response).error());
  co_return co_await read_json_body(*response, texts.parse_failed);
}

Embedding to_embedding(const Json& array) {
  Embedding out;
  out.reserve(array.size());
  for (const Json& value : array) {
    out.push_back(value.is_number() ? static_cast<float>(value.get<double>()) : 0.0f);
  }
  return out;
}

}  // namespace tolvane::providers
