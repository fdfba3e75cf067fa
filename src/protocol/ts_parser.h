#pragma once
// The recursive reader of one literal value, shared by `parse_ts_value` and the readers of the
// indentation form.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ts_object.h"
#include "protocol/ts_tokenizer.h"

namespace tolvane::protocol {

inline constexpr std::string_view kUnexpectedToken = "Unexpected token: ";
inline constexpr std::string_view kExpectedSeparator = "Expected '=' or ':', got: ";
inline constexpr std::string_view kExpectedKey = "Expected key, got: ";
inline constexpr std::string_view kExpectedArgumentName = "Expected argument name, got: ";
inline constexpr std::string_view kTooDeep = "Nesting deeper than 128 levels";

// Points where readings of literals may resume. A streamed body is read again at every chunk;
// after a comma inside brackets, the reader's state (the brackets open around it and what they
// hold so far) depends on the text before the comma alone, so a later reading of a text that
// begins with that same text takes the state from here and reads only what follows. Every point
// records the text it follows, so a point is used only for a text it fits, and any text may be
// read with the same memo. Holds a few points; the reading that resumed from one replaces it.
class TsResumeMemo {
 public:
  // `spacing`: how much text a reading covers at least between two points it leaves. Each point
  // copies what was read before it, so a growing body costs a copy of what it holds every
  // `spacing` bytes, and a reading reads about that much again.
  explicit TsResumeMemo(std::size_t spacing = 2048) : spacing_(spacing) {}

  void clear() { points_.clear(); }

  // A bracket open at a point, with what it holds so far.
  struct Frame {
    enum class Kind : unsigned char { Object, Call, Array };
    Kind kind = Kind::Object;
    TsMap entries;     // Object and Call
    TsArray items;     // Array
    std::string key;   // Object and Call: the member whose value is being read (outer frames)
    std::string name;  // Call
    std::size_t depth = 0;
  };
  struct Point {
    std::string prefix;  // the text read, up to and with the comma
    std::size_t depth = 0;
    std::vector<Frame> frames;  // outermost first; the last one is at the comma
  };

 private:
  friend class TsParser;
  // The longest point that `text`, read at `depth`, begins with.
  const Point* find(std::string_view text, std::size_t depth) const;
  void record(Point point, const Point* replaces);

  std::size_t spacing_;
  std::vector<Point> points_;
};

class TsParser {
 public:
  // `depth`: how many levels of nesting already enclose the text. With `memo`, the reading
  // resumes from its best point for the text and leaves a later point there.
  TsParser(std::string_view text, std::size_t depth, TsResumeMemo* memo = nullptr);
  TsParser(const TsParser&) = delete;
  TsParser& operator=(const TsParser&) = delete;

  // Reads the first token and one value.
  ParseResult<TsValue> parse();

 private:
  // A bracket being read: where its contents live, for a point taken inside it.
  struct LiveFrame {
    TsResumeMemo::Frame::Kind kind;
    TsMap* entries = nullptr;
    TsArray* items = nullptr;
    const std::string* key = nullptr;  // while a member's value is read
    const std::string* name = nullptr;
    std::size_t depth = 0;
  };
  class FrameGuard;

  void advance() { current_ = tokenizer_.next_token(); }
  ParseResult<TsValue> resume(const TsResumeMemo::Point& point);
  ParseResult<TsValue> parse_value(std::size_t depth);
  ParseResult<TsValue> parse_word(std::size_t depth);
  ParseResult<TsMap> parse_entries(TsToken::Kind close, std::string_view no_key,
                                   std::size_t depth, TsMap entries = {},
                                   const std::string* call = nullptr);
  ParseResult<TsArray> parse_array(std::size_t depth, TsArray items = {});
  // At a comma inside brackets (the tokenizer just past it): leaves a point in the memo when
  // enough text was read since the last one.
  void at_comma();
  std::size_t byte_offset(std::size_t char_pos);

  std::string_view text_;
  std::size_t base_ = 0;  // where `chars_` begins in `text_`, in bytes
  std::u32string chars_;
  TsTokenizer tokenizer_;
  TsToken current_;
  std::size_t depth_;
  TsResumeMemo* memo_;
  const TsResumeMemo::Point* resumed_from_ = nullptr;
  std::vector<LiveFrame> live_;
  std::optional<TsResumeMemo::Point> taken_;
  // The last char position whose byte offset is known, and that offset; where the last point
  // was taken.
  std::size_t counted_chars_ = 0;
  std::size_t counted_bytes_ = 0;
  std::size_t last_point_bytes_ = 0;
};

// `parse_ts_value` for a text found inside `depth` levels of nesting, resuming with `memo`.
ParseResult<TsValue> parse_ts_value_at(std::string_view text, std::size_t depth,
                                       TsResumeMemo* memo = nullptr);

}  // namespace tolvane::protocol
