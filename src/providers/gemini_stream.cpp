#include "providers/gemini_stream.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "json/access.h"
#include "json/read.h"
#include "json/write.h"
#include "providers/gemini_events.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kGeminiDataPrefix = "data: ";
constexpr std::string_view kGeminiInvalidUtf8 = "Gemini stream contained invalid UTF-8: ";
constexpr std::string_view kStreamingError = "Gemini streaming error: ";
constexpr std::string_view kGeminiStreamError = "Stream error: ";

// The JSON value of a "data: " line; nothing for any other line (event names, comments, blank
// lines, "data:" without its blank) and for data that is not JSON, such as OpenAI's "[DONE]"
// marker. Unlike OpenAI's reader, a line is not trimmed at its start.
std::expected<std::optional<Json>, std::string> data_line_value(std::string_view line) {
  if (auto fault = utf8_fault(line)) {
    return std::unexpected(std::string(kGeminiInvalidUtf8) + std::move(*fault));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.starts_with(kGeminiDataPrefix)) return std::nullopt;
  auto value = json::parse(line.substr(kGeminiDataPrefix.size()));
  if (!value) return std::nullopt;
  return std::optional<Json>(std::move(*value));
}

// A chunk's "error" -> "message", whatever its type.
const Json* error_message(const Json& chunk) {
  if (!chunk.is_object()) return nullptr;
  const auto error = chunk.find("error");
  if (error == chunk.end() || !error->is_object()) return nullptr;
  const auto message = error->find("message");
  return message == error->end() ? nullptr : &*message;
}

class ListSource final : public DriverEventStream::Source {
 public:
  explicit ListSource(std::deque<DriverItem> items) : items_(std::move(items)) {}

  asio::awaitable<std::optional<DriverItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    DriverItem front = std::move(items_.front());
    items_.pop_front();
    co_return front;
  }

 private:
  std::deque<DriverItem> items_;
};

class GeminiEventSource final : public DriverEventStream::Source {
 public:
  explicit GeminiEventSource(http::Response response) : response_(std::move(response)) {}

  void set_pace(ReadPace pace) override { pace_ = pace; }
  std::function<void()> hurry_handle() const override {
    return response_ ? response_->hurry_handle() : nullptr;
  }
  void join_ready_text(std::string& text) override { take_leading_text(pending_, text); }

  asio::awaitable<std::optional<DriverItem>> next() override {
    while (pending_.empty()) {
      if (!response_) co_return std::nullopt;
      http::BodyItem item = co_await response_->next_chunk(pace_);
      if (auto* chunk = std::get_if<http::BodyChunk>(&item)) {
        // Fed a line at a time: an error line fails only its own parse, so the events before it
        // and the lines after it in the same chunk (a reader that fell behind takes many at
        // once) are kept, however the body was cut into chunks.
        std::string_view rest = chunk->bytes;
        while (!rest.empty()) {
          const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
          auto events = reader_.parse_sse_chunk(rest.substr(0, end));
          rest.remove_prefix(end);
          if (!events) {
            pending_.push_back(std::unexpected(std::move(events.error())));
            continue;
          }
          for (DriverEvent& event : *events) pending_.push_back(std::move(event));
        }
      } else if (auto* failure = std::get_if<http::BodyError>(&item);
                 failure != nullptr && !reader_.complete()) {
        pending_.push_back(std::unexpected(GeminiStreamReader::transport_error(failure->message)));
        response_.reset();
      } else {
        // The body ended, or broke off after the answer was complete (a connection reset where
        // the body should end loses nothing then); a last line without its line feed is
        // dropped unread.
        response_.reset();
      }
    }
    DriverItem front = std::move(pending_.front());
    pending_.pop_front();
    co_return front;
  }

 private:
  std::optional<http::Response> response_;
  ReadPace pace_ = ReadPace::Eager;
  GeminiStreamReader reader_;
  std::deque<DriverItem> pending_;
};

}  // namespace

std::expected<std::vector<DriverEvent>, std::string> GeminiStreamReader::parse_sse_chunk(
    std::string_view piece) {
  line_buffer_.append(piece);
  std::vector<DriverEvent> events;
  while (auto line = line_buffer_.next_line()) {
    auto value = data_line_value(*line);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) continue;
    if (const Json* message = error_message(**value)) {
      return std::unexpected(std::string(kStreamingError) + json::compact(*message));
    }
    note_progress(**value);
    append_gemini_events(std::move(**value), events);
  }
  return events;
}

void GeminiStreamReader::note_progress(const Json& chunk) {
  const Json* candidates = json::member(chunk, "candidates");
  if (candidates != nullptr && candidates->is_array() && !candidates->empty() &&
      json::string_member(candidates->front(), "finishReason") != nullptr) {
    finished_ = true;
  }
  if (finished_ && json::member(chunk, "usageMetadata") != nullptr) complete_ = true;
}

std::string GeminiStreamReader::transport_error(std::string_view message) {
  return std::string(kGeminiStreamError) + std::string(message);
}

DriverEventStream gemini_event_stream(http::Response response) {
  return DriverEventStream(std::make_unique<GeminiEventSource>(std::move(response)));
}

DriverEventStream gemini_unary_stream(std::vector<DriverEvent> events) {
  std::deque<DriverItem> items;
  for (DriverEvent& event : events) items.push_back(std::move(event));
  return DriverEventStream(std::make_unique<ListSource>(std::move(items)));
}

}  // namespace tolvane::providers
