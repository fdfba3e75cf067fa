#include "providers/gemini_embeddings.h"

#include <utility>

#include "json/write.h"
#include "providers/gemini_driver.h"
#include "providers/gemini_request.h"
#include "providers/json_call.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kGeminiEmbeddingSendFailed = "Failed to send embedding request: ";
constexpr std::string_view kGeminiEmbeddingParseFailed = "Failed to parse embedding response: ";
constexpr std::string_view kMissingValues = "Missing 'values' in embedding";

const Json* array_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

}  // namespace

std::expected<Embedding, std::string> read_gemini_embedding(const Json& response) {
  const Json* embedding =
      response.is_object() && response.contains("embedding") ? &response["embedding"] : nullptr;
  const Json* values = embedding ? array_member(*embedding, "values") : nullptr;
  if (values == nullptr) {
    return std::unexpected("Missing 'embedding.values' field in response: " +
                           json::compact(response));
  }
  return to_embedding(*values);
}

std::expected<std::vector<Embedding>, std::string> read_gemini_embeddings(const Json& response) {
  const Json* embeddings = array_member(response, "embeddings");
  if (embeddings == nullptr) {
    return std::unexpected("Missing 'embeddings' field in response: " + json::compact(response));
  }
  std::vector<Embedding> out;
  out.reserve(embeddings->size());
  for (const Json& element : *embeddings) {
    const Json* values = array_member(element, "values");
    if (values == nullptr) return std::unexpected(std::string(kMissingValues));
    out.push_back(to_embedding(*values));
  }
  return out;
}

asio::awaitable<std::expected<Json, std::string>> GeminiDriver::post_embeddings(
    std::string url, Json body, std::optional<Json> headers, std::string key) const {
  http::Request request;
  request.url = std::move(url);
  request.body = json::compact(body);
  request.headers = gemini_headers(headers, key);

  const JsonCallTexts texts{kGeminiEmbeddingSendFailed, "Gemini Embedding API error",
                            kGeminiEmbeddingParseFailed};
  co_return co_await post_for_json(client_, std::move(request), texts);
}

asio::awaitable<std::expected<Embedding, std::string>> GeminiDriver::embed(
    std::string model, std::string input, std::optional<Json> options,
    std::optional<Json> headers, std::optional<std::string> api_key) const {
  std::string url = gemini_embed_url(base_url_, model, false);
  Json body = gemini_batch_embed_request(model, input, options);
  auto response = co_await post_embeddings(std::move(url), std::move(body), std::move(headers),
                                           key_for(api_key));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_gemini_embedding(*response);
}

asio::awaitable<std::expected<std::vector<Embedding>, std::string>> GeminiDriver::embed_batch(
    std::string model, std::vector<std::string> inputs, std::optional<Json> options,
    std::optional<Json> headers, std::optional<std::string> api_key) const {
  std::string url = gemini_embed_url(base_url_, model, true);
  Json body = gemini_batch_embed_body(model, inputs, options);
  auto response = co_await post_embeddings(std::move(url), std::move(body), std::move(headers),
                                           key_for(api_key));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_gemini_embeddings(*response);
}

}  // namespace tolvane::providers
