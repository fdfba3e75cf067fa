#pragma once
// Reading OpenAI's server-sent event stream: the body arrives in arbitrary pieces, is cut into
// lines, and each complete "data: " line yields one JSON value.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tolvane::providers {

// The bytes after the last complete line. Lines are handed out as views into the buffer; each
// byte is searched for a line end once, and passed lines are dropped once every complete line
// has been handed out (or sooner when they hold megabytes), so a long line spread over many
// pieces costs no repeated work and is not kept beside what is read from it.
class SseLineBuffer {
 public:
  // Adds a piece of the body. Invalidates the views handed out before.
  void append(std::string_view bytes);

  // The next complete line, its "\n" included, or nothing until more bytes arrive. A line stays
  // valid until the next call of either function.
  std::optional<std::string_view> next_line();

  // Bytes held back: the start of a line whose end has not arrived.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  void drop_passed_lines();

  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // how far the search for "\n" got
};

// The first invalid UTF-8 sequence of a line, described by its length and byte offset; nothing
// when the line is valid UTF-8.
std::optional<std::string> utf8_fault(std::string_view line);

// Whether a complete line is the "[DONE]" marker a server sends after the last event.
bool is_done_line(std::string_view line);

// The text after "data: " of a complete line, or nothing for every other line (comments,
// "event:" and "id:" lines, blank lines, "data:" without its blank, the "[DONE]" marker). A line
// that is not UTF-8 is an error naming the bad sequence.
std::expected<std::optional<std::string_view>, std::string> sse_data(std::string_view line);

// What one complete line holds: the JSON value of a "data: " line, or nothing for every other
// line (comments, "event:" and "id:" lines, blank lines, "data:" without its blank, the
// "[DONE]" marker, and data that is not JSON). A line that is not UTF-8 is an error naming the
// bad sequence.
std::expected<std::optional<Json>, std::string> read_sse_line(std::string_view line);

}  // namespace tolvane::providers
