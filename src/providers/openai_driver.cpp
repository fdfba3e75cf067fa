#include "providers/openai_driver.h"

#include <utility>

#include "json/write.h"
#include "providers/json_call.h"
#include "providers/openai_messages.h"
#include "providers/openai_request.h"
#include "providers/openai_stream.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kOpenAISendFailed = "Failed to send request to OpenAI: ";

}  // namespace

OpenAIDriver::OpenAIDriver(std::string api_key, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)), base_url_(base_url ? std::move(*base_url)
                                                       : std::string(kOpenAIBaseUrl)) {}

asio::awaitable<std::expected<DriverEventStream, std::string>> OpenAIDriver::stream_generate(
    std::string model, std::vector<session::ChatMessage> messages, std::optional<Json> options,
    std::optional<Json> headers, std::optional<std::string> api_key) const {
  http::Request request;
  request.url = openai_chat_url(base_url_, options);
  request.body = json::compact(openai_chat_body(model, openai_messages(messages), options));
  request.headers = openai_headers(headers, key_for(api_key));

  const JsonCallTexts texts{kOpenAISendFailed, "OpenAI API error", ""};
  auto response = co_await post_checked(client_, std::move(request), texts);
  if (!response) co_return std::unexpected(std::move(response).error());
  co_return openai_event_stream(std::move(*response));
}

}  // namespace tolvane::providers
