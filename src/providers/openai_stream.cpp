#include "providers/openai_stream.h"

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "json/read.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kInvalidUtf8 = "OpenAI stream contained invalid UTF-8: ";
constexpr std::string_view kStreamError = "Stream error: ";

class OpenAIEventSource final : public DriverEventStream::Source {
 public:
  explicit OpenAIEventSource(http::Response response) : response_(std::move(response)) {}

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
        for (DriverItem& parsed : reader_.parse_sse_chunk(chunk->bytes)) {
          pending_.push_back(std::move(parsed));
        }
        // An error inside the stream ends it: the rest of the response is not wanted.
        if (reader_.ended()) response_.reset();
      } else if (auto* failure = std::get_if<http::BodyError>(&item);
                 failure != nullptr && !reader_.done_seen()) {
        pending_.push_back(OpenAIStreamReader::transport_error(failure->message));
        response_.reset();
      } else {
        // The body ended, or broke off after [DONE]: some servers reset the connection once
        // the whole stream is sent instead of ending the body, and the answer is complete.
        for (DriverItem& held : reader_.end_of_body()) pending_.push_back(std::move(held));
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
  OpenAIStreamReader reader_;
  std::deque<DriverItem> pending_;
};

}  // namespace

std::vector<DriverItem> OpenAIStreamReader::parse_sse_chunk(std::string_view piece) {
  std::vector<DriverItem> items;
  if (ended_) return items;
  lines_.append(piece);
  events_.clear();
  while (auto line = lines_.next_line()) {
    auto data = sse_data(*line);
    if (!data) {
      events_.clear();
      items.push_back(std::unexpected(std::string(kInvalidUtf8) + data.error()));
      return items;
    }
    if (!*data) {
      if (is_done_line(*line)) done_seen_ = true;
      continue;
    }
    // Most chunks are read member by member; any other line is read whole, to the same effect.
    const std::size_t first_new = events_.size();
    std::optional<std::string> error;
    if (auto parts = read_chunk_parts(**data)) {
      error = openai_stream_error(*parts);
      if (!error) openai_chunk_events(*parts, calls_, events_);
    } else if (auto value = json::parse(**data)) {
      error = openai_stream_error(*value);
      if (!error) openai_chunk_events(std::move(*value), calls_, events_);
    }
    note_finish(first_new);
    if (error) {
      for (DriverEvent& event : events_) items.push_back(std::move(event));
      items.push_back(std::unexpected(std::move(*error)));
      ended_ = true;
      return items;
    }
  }
  items.reserve(events_.size());
  for (DriverEvent& event : events_) items.push_back(std::move(event));
  return items;
}

std::vector<DriverItem> OpenAIStreamReader::end_of_body() {
  std::vector<DriverItem> items;
  if (ended_) return items;
  events_.clear();
  const bool cut_short = !finish_ || finish_->kind == session::FinishReason::Kind::Length;
  drain_tool_calls(calls_, events_, cut_short);
  for (DriverEvent& event : events_) items.push_back(std::move(event));
  events_.clear();
  return items;
}

void OpenAIStreamReader::note_finish(std::size_t first_new) {
  for (std::size_t i = first_new; i < events_.size(); ++i) {
    if (auto* finish = std::get_if<DriverEvent::Finish>(&events_[i].value)) finish_ = finish->reason;
  }
}

DriverItem OpenAIStreamReader::transport_error(std::string_view message) {
  return std::unexpected(std::string(kStreamError) + std::string(message));
}

DriverEventStream openai_event_stream(http::Response response) {
  return DriverEventStream(std::make_unique<OpenAIEventSource>(std::move(response)));
}

}  // namespace tolvane::providers
