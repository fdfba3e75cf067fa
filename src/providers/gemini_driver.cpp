#include "providers/gemini_driver.h"

#include <cstdio>
#include <utility>

#include "json/write.h"
#include "providers/gemini_events.h"
#include "providers/gemini_request.h"
#include "providers/gemini_stream.h"
#include "providers/json_call.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kGeminiSendFailed = "Failed to send request to Gemini: ";
constexpr std::string_view kGeminiParseFailed = "Failed to parse Gemini response: ";
constexpr std::string_view kRawUnaryResponse = "RAW GEMINI UNARY RESPONSE: ";


void print_unary_response(const Json& response) {
  const std::string line = std::string(kRawUnaryResponse) + json::pretty(response) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

GeminiDriver::GeminiDriver(std::string api_key, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(kGeminiBaseUrl)) {}

asio::awaitable<std::expected<DriverEventStream, std::string>> GeminiDriver::stream_generate(
    std::string model, std::vector<session::ChatMessage> messages, std::optional<Json> options,
    std::optional<Json> headers, std::optional<std::string> api_key) const {
  const bool unary = gemini_uses_unary(model);
  // The unary way sends none of the caller's headers, only the key.
  const std::optional<Json> extra_headers = unary ? std::nullopt : std::move(headers);
  http::Request request;
  request.url = gemini_chat_url(base_url_, model, unary, options);
  request.body = json::compact(gemini_chat_body(messages, options));
  request.headers = gemini_headers(extra_headers, key_for(api_key));

  const JsonCallTexts texts{kGeminiSendFailed, "Gemini API error", kGeminiParseFailed};
  auto response = co_await post_checked(client_, std::move(request), texts);
  if (!response) co_return std::unexpected(std::move(response).error());
  if (!unary) co_return gemini_event_stream(std::move(*response));

  auto value = co_await read_json_body(*response, kGeminiParseFailed);
  if (!value) co_return std::unexpected(std::move(value).error());
  print_unary_response(*value);
  co_return gemini_unary_stream(gemini_events(std::move(*value)));
}

}  // namespace tolvane::providers
