#pragma once
// Reading Gemini's answers as driver event streams: the server-sent events of a streamed call,
// piece by piece as the body arrives, and the events of a unary answer.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "providers/driver.h"
#include "providers/http_client.h"
#include "providers/openai_sse.h"

namespace tolvane::providers {

class GeminiStreamReader {
 public:
  // The events of the lines a piece of the body completes, in order, or one error text for the
  // whole piece: a line that is not UTF-8, or a chunk reporting an error (its message written as
  // JSON). The piece's other events are dropped then; lines after the faulty one stay buffered
  // for the next piece. Only "data: " lines holding JSON count; a last line without a line feed
  // is never read.
  std::expected<std::vector<DriverEvent>, std::string> parse_sse_chunk(std::string_view piece);

  // The error text for a transport failure while the body streams.
  static std::string transport_error(std::string_view message);

  // Whether the answer is complete: a candidate carried its finish reason, and the usage
  // metadata came with it or after it. Gemini sends no end marker of its own.
  bool complete() const { return complete_; }

 private:
  void note_progress(const Json& chunk);

  SseLineBuffer line_buffer_;
  bool finished_ = false;  // a candidate carried its finish reason
  bool complete_ = false;
};

// The stream of a streamed call: the reader over a response body. An error item does not end
// it; the caller stops reading at the first one.
DriverEventStream gemini_event_stream(http::Response response);

// The stream of a unary answer: `events` in order, then the end.
DriverEventStream gemini_unary_stream(std::vector<DriverEvent> events);

}  // namespace tolvane::providers
