#include "providers/openai_sse.h"

#include <cstdint>
#include <cstring>

#include "json/read.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::providers {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneLine = "data: [DONE]";

// Room the buffer keeps between lines. A single line of many megabytes (a whole answer in one
// event) grows it far beyond; that room is given back once the line has been read, rather than
// held for the rest of the stream beside the text taken out of it.
constexpr std::size_t kKeptCapacity = 1 << 20;

// A complete line without its line end and its leading blanks: some servers indent their lines,
// and a line of blanks is as good as empty.
std::string_view line_content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return text::trim_start(line);
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view line) {
  for (std::size_t pos = 0; pos < line.size();) {
    // Event lines are mostly ASCII: eight bytes without a high bit are passed over at once.
    if (line.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, line.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(line[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const text::DecodedCodePoint decoded = text::decode_utf8(line, pos);
    if (!decoded.valid) {
      if (pos + decoded.length >= line.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
      }
      return "invalid utf-8 sequence of " + std::to_string(decoded.length) +
             " bytes from index " + std::to_string(pos);
    }
    pos += decoded.length;
  }
  return std::nullopt;
}

void SseLineBuffer::drop_passed_lines() {
  if (start_ == 0) return;
  // Only the unfinished line is kept; what was handed out is gone.
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() < buffer_.capacity() / 4) {
    buffer_.shrink_to_fit();
  }
}

void SseLineBuffer::append(std::string_view bytes) {
  drop_passed_lines();
  buffer_.append(bytes);
}

std::optional<std::string_view> SseLineBuffer::next_line() {
  // Passed lines of megabytes go before the next line is read, so that its events are not built
  // beside them. Moving the rest down then costs less than what is freed.
  if (start_ > kKeptCapacity && buffer_.size() - start_ < start_) drop_passed_lines();
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    drop_passed_lines();
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string_view line(buffer_.data() + start_, end + 1 - start_);
  start_ = scanned_ = end + 1;
  return line;
}

bool is_done_line(std::string_view line) { return line_content(line) == kDoneLine; }

std::expected<std::optional<std::string_view>, std::string> sse_data(std::string_view line) {
  if (auto fault = utf8_fault(line)) return std::unexpected(std::move(*fault));
  line = line_content(line);
  if (line == kDoneLine || !line.starts_with(kDataPrefix)) return std::nullopt;
  return line.substr(kDataPrefix.size());
}

std::expected<std::optional<Json>, std::string> read_sse_line(std::string_view line) {
  auto data = sse_data(line);
  if (!data) return std::unexpected(std::move(data).error());
  if (!*data) return std::nullopt;
  auto value = json::parse(**data);
  if (!value) return std::nullopt;
  return std::optional<Json>(std::move(*value));
}

}  // namespace tolvane::providers
