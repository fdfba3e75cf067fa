#include "providers/openai_embeddings.h"

#include <utility>

#include "json/write.h"
#include "providers/json_call.h"
#include "providers/openai_driver.h"
#include "providers/openai_request.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kOpenAIEmbeddingSendFailed =
    "Failed to send embedding request to OpenAI: ";
constexpr std::string_view kOpenAIEmbeddingParseFailed = "Failed to parse embedding response: ";
constexpr std::string_view kMissingItemEmbedding = "Missing 'embedding' in data item";

// The "embedding" array of a data element, or nothing.
const Json* embedding_array(const Json& element) {
  if (!element.is_object()) return nullptr;
  const auto found = element.find("embedding");
  return found != element.end() && found->is_array() ? &*found : nullptr;
}

const Json* data_array(const Json& response) {
  if (!response.is_object()) return nullptr;
  const auto found = response.find("data");
  return found != response.end() && found->is_array() ? &*found : nullptr;
}

}  // namespace

std::expected<Embedding, std::string> read_openai_embedding(const Json& response) {
  const Json* data = data_array(response);
  const Json* embedding = data && !data->empty() ? embedding_array(data->front()) : nullptr;
  if (embedding == nullptr) {
    return std::unexpected("Missing 'data[0].embedding' field in response: " +
                           json::compact(response));
  }
  return to_embedding(*embedding);
}

std::expected<std::vector<Embedding>, std::string> read_openai_embeddings(const Json& response) {
  const Json* data = data_array(response);
  if (data == nullptr) {
    return std::unexpected("Missing 'data' field in response: " + json::compact(response));
  }
  std::vector<Embedding> out;
  out.reserve(data->size());
  for (const Json& element : *data) {
    const Json* embedding = embedding_array(element);
    if (embedding == nullptr) return std::unexpected(std::string(kMissingItemEmbedding));
    out.push_back(to_embedding(*embedding));
  }
  return out;
}

asio::awaitable<std::expected<Json, std::string>> OpenAIDriver::post_embeddings(
    std::string model, Json input, std::optional<Json> options, std::optional<Json> headers,
    std::optional<std::string> api_key) const {
  http::Request request;
  request.url = openai_embeddings_url(base_url_);
  request.body = json::compact(openai_embeddings_body(model, std::move(input), options));
  request.headers = openai_headers(headers, key_for(api_key));

  const JsonCallTexts texts{kOpenAIEmbeddingSendFailed, "OpenAI Embedding API error",
                            kOpenAIEmbeddingParseFailed};
  co_return co_await post_for_json(client_, std::move(request), texts);
}

asio::awaitable<std::expected<Embedding, std::string>> OpenAIDriver::embed(
    std::string model, std::string input, std::optional<Json> options,
    std::optional<Json> headers, std::optional<std::string> api_key) const {
  Json body_input(std::move(input));
  auto response = co_await post_embeddings(std::move(model), std::move(body_input),
                                           std::move(options), std::move(headers),
                                           std::move(api_key));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_openai_embedding(*response);
}

asio::awaitable<std::expected<std::vector<Embedding>, std::string>> OpenAIDriver::embed_batch(
    std::string model, std::vector<std::string> inputs, std::optional<Json> options,
    std::optional<Json> headers, std::optional<std::string> api_key) const {
  Json body_input(std::move(inputs));
  auto response = co_await post_embeddings(std::move(model), std::move(body_input),
                                           std::move(options), std::move(headers),
                                           std::move(api_key));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_openai_embeddings(*response);
}

}  // namespace tolvane::providers
