#include "providers/json_call.h"

#include <utility>

#include "json/read.h"
#include "providers/http_status.h"

namespace tolvane::providers {
namespace {

// An error body is read this far: a service (or anything between) that answers an error with
// megabytes, or with a body that never ends, must not carry them into the error text and from
// there into the session and every later request.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::string_view kErrorBodyCut = " ... (body cut at 64 KiB)";

}  // namespace

asio::awaitable<std::expected<http::Response, std::string>> post_checked(const http::Client& client,
                                                                         http::Request request,
                                                                         JsonCallTexts texts) {
  auto response = co_await client.post_json(std::move(request));
  if (!response) co_return std::unexpected(std::string(texts.send_failed) + response.error());
  if (response->status() < 200 || response->status() > 299) {
    http::BodyText body = co_await response->read_text(kErrorBodyLimit);
    std::string error = std::string(texts.api_error) + " (" +
                        http::status_text(response->status()) + "): " + std::move(body.text);
    if (body.cut) error += kErrorBodyCut;
    co_return std::unexpected(std::move(error));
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
