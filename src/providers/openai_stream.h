#pragma once
// The driver events of an OpenAI chat-completion stream, read piece by piece as the body
// arrives: each piece is cut into lines, each data line turned into events.
#include <optional>
#include <string_view>
#include <vector>

#include "providers/driver.h"
#include "providers/http_client.h"
#include "providers/openai_chunk.h"
#include "providers/openai_sse.h"

namespace tolvane::providers {

class OpenAIStreamReader {
 public:
  // The items completed by one piece of the body, in order. A line that is not UTF-8 gives one
  // error item in place of the piece's events (its earlier lines' events are dropped, the rest
  // of the buffer is kept). An error reported inside the stream comes after the events of the
  // lines before it, and ends the stream.
  std::vector<DriverItem> parse_sse_chunk(std::string_view piece);

  // The items of the body's end (after [DONE], or at the end of a body without one): the tool
  // calls still held, in index order, as a "tool_calls" finish gives them. Servers close complete
  // calls with "stop" or "length" too, or with no finish at all. A stream that ended for
  // "length" or with no finish may have been cut inside a call: a call whose arguments do not
  // read as one JSON object was not finished and is dropped, as if never begun. A last line
  // without its line feed is never read. Nothing after the stream's own error.
  std::vector<DriverItem> end_of_body();

  // The item for a transport failure while the body streams.
  static DriverItem transport_error(std::string_view message);

  // Whether the stream reported an error of its own; nothing after it is read.
  bool ended() const { return ended_; }

  // Whether the "[DONE]" marker was read: the answer is complete.
  bool done_seen() const { return done_seen_; }

 private:
  // Remembers the last finish reason among the events from `first_new` on.
  void note_finish(std::size_t first_new);

  SseLineBuffer lines_;
  ToolCallMap calls_;
  std::vector<DriverEvent> events_;  // reused between pieces
  std::optional<session::FinishReason> finish_;  // the last finish reason read
  bool ended_ = false;
  bool done_seen_ = false;
};

// The stream that stream_generate returns: the reader over a response body.
DriverEventStream openai_event_stream(http::Response response);

}  // namespace tolvane::providers
