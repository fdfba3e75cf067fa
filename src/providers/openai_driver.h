#pragma once
// The driver for OpenAI chat completions and every OpenAI-compatible service (Groq, custom
// endpoints): they differ only in the base URL.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/driver.h"
#include "providers/http_client.h"

namespace tolvane::providers {

// OpenAI's public endpoint, used when no base URL is given, and Groq's compatible one.
inline constexpr std::string_view kOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGroqBaseUrl = "https://api.groq.com/openai/v1";

class OpenAIDriver final : public ModelDriver {
 public:
  // `base_url` is kept as given (trailing slashes are dropped when a request URL is built).
  OpenAIDriver(std::string api_key, std::optional<std::string> base_url);

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }

  // Sends the request and judges its status before returning the stream; the body is read as
  // the stream is.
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
  std::string_view key_for(const std::optional<std::string>& api_key) const {
    return api_key ? std::string_view(*api_key) : std::string_view(api_key_);
  }

  asio::awaitable<std::expected<Json, std::string>> post_embeddings(
      std::string model, Json input, std::optional<Json> options, std::optional<Json> headers,
      std::optional<std::string> api_key) const;

  std::string api_key_;
  std::string base_url_;
  http::Client client_;
};

}  // namespace tolvane::providers
