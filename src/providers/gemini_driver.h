#pragma once
// The driver for Gemini content generation (streamed, or unary for image-generation models) and
// Gemini embeddings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/driver.h"
#include "providers/http_client.h"

namespace tolvane::providers {

class GeminiDriver final : public ModelDriver {
 public:
  // Checks nothing. `base_url` (scheme and host) replaces Gemini's public endpoint; the request
  // paths are appended to it.
  explicit GeminiDriver(std::string api_key, std::optional<std::string> base_url = std::nullopt);

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }

  // Sends the request and judges its status before returning the stream. Streamed models: the
  // body is read as the stream is. Unary models: the whole answer is read and printed to
  // standard output first, and the stream yields its events.
  asio::awaitable<std::expected<DriverEventStream, std::string>> stream_generate(
      std::string model, std::vector<session::ChatMessage> messages, std::optional<Json> options,
      std::optional<Json> headers, std::optional<std::string> api_key) const override;

  asio::awaitable<std::expected<Embedding, std::string>> embed(
      std::string model, std::string input, std::optional<Json> options,
      std::optional<Json> headers, std::optional<std::string> api_key) const override;

  asio::awaitable<std::expected<std::vector<Embedding>, std::string>> embed_batch(
      std::string model, std::vector<std::string> inputs, std::optional<Json> options,
      std::optional<Json> headers, std::optional<std::string> api_key) const override;

 private:
  // The per-call key when given (even when empty), else the driver's.
  std::string key_for(const std::optional<std::string>& api_key) const {
    return api_key ? *api_key : api_key_;
  }

  // Posts an embedding request and reads its answer as JSON.
  asio::awaitable<std::expected<Json, std::string>> post_embeddings(
      std::string url, Json body, std::optional<Json> headers, std::string key) const;

  std::string api_key_;
  std::string base_url_;
  http::Client client_;
};

}  // namespace tolvane::providers
