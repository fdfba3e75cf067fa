#include "protocol/ts_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/try.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

// Points kept per memo and kind of reading: a body holds few long values that grow.
constexpr std::size_t kMaxPoints = 8;

std::unexpected<std::string> failure(std::string_view message, const TsToken& token) {
  return std::unexpected(std::string(message) + render_token(token));
}

}  // namespace

Json literal_number_json(double number) {
  if (std::isnan(number) || std::isinf(number)) return nullptr;
  if (std::trunc(number) != number) return number;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  constexpr double kMinusTwoTo63 = -9223372036854775808.0;
  if (number >= 0.0) {
    if (number >= kTwoTo64) {
      if (number == kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
      return number;
    }
    return static_cast<std::uint64_t>(number);  // -0.0 lands here as 0
  }
  if (number >= kMinusTwoTo63) return static_cast<std::int64_t>(number);
  return number;
}

Json TsBuilder<Json>::call(std::string name, Map args) {
  Json out = Json::object();
  out["__kind"] = "call";
  out["name"] = std::move(name);
  out["args"] = map(std::move(args));
  return out;
}

std::string in_braces(std::string_view body) {
  std::string braced;
  braced.reserve(body.size() + 2);
  braced += '{';
  braced += body;
  braced += '}';
  return braced;
}

template <class Value>
const TsResumePoint<Value>* TsResumeMemo::find(std::string_view text, std::size_t depth) {
  const TsResumePoint<Value>* best = nullptr;
  for (const TsResumePoint<Value>& point : points<Value>()) {
    if (point.depth != depth || !text.starts_with(point.prefix)) continue;
    if (best == nullptr || point.prefix.size() > best->prefix.size()) best = &point;
  }
  return best;
}

template <class Value>
void TsResumeMemo::record(TsResumePoint<Value> point, const TsResumePoint<Value>* replaces) {
  std::vector<TsResumePoint<Value>>& kept = points<Value>();
  if (replaces != nullptr) {
    kept.erase(kept.begin() + (replaces - kept.data()));
  } else if (kept.size() >= kMaxPoints) {
    kept.erase(kept.begin());
  }
  kept.push_back(std::move(point));
}

// Keeps the bracket it describes on the stack of open brackets while it is read.
template <class Value>
class BasicTsParser<Value>::FrameGuard {
 public:
  FrameGuard(std::vector<LiveFrame>& live, LiveFrame frame) : live_(live), index_(live.size()) {
    live_.push_back(frame);
  }
  ~FrameGuard() { live_.resize(index_); }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;
  LiveFrame& frame() { return live_[index_]; }

 private:
  std::vector<LiveFrame>& live_;
  std::size_t index_;
};

template <class Value>
BasicTsParser<Value>::BasicTsParser(std::string_view text, std::size_t depth, TsResumeMemo* memo,
                                    TsLineEnds* ends, bool closer)
    : text_(text),
      tokenizer_(chars_),
      depth_(depth),
      memo_(ends == nullptr ? memo : nullptr),
      ends_(ends),
      closer_(closer) {
  // A point lies after a comma of the model's text, so the added "}" is always still to read.
  if (memo_ != nullptr) resumed_from_ = memo_->find<Value>(text, depth);
  if (resumed_from_ != nullptr) base_ = resumed_from_->prefix.size();
  chars_ = text::to_code_points(text.substr(base_));
  const std::size_t text_end =
      closer_ && !chars_.empty() ? chars_.size() - 1 : std::u32string_view::npos;
  tokenizer_ = TsTokenizer(chars_, text_end);
  counted_bytes_ = base_;
  last_point_bytes_ = base_;
  if (ends_ != nullptr) {
    for (std::size_t i = 0; i < chars_.size(); ++i) {
      if (chars_[i] == U'\n') feeds_.push_back(i);
    }
    feed_states_.assign(feeds_.size(), 0);
  }
}

template <class Value>
ParseResult<Value> BasicTsParser<Value>::parse() {
  ParseResult<Value> result;
  if (resumed_from_ != nullptr) {
    result = resume(*resumed_from_);
  } else {
    advance({Next::Term});
    result = parse_value(depth_);
  }
  if (taken_) memo_->record<Value>(std::move(*taken_), resumed_from_);
  if (ends_ != nullptr) {
    // The line feeds after the last token read: a text that ends there holds all the reading
    // saw, and reads as the whole did (a value read, or the same error).
    settle_line_ends(chars_.size(), result.has_value());
    ends_->readable.resize(feeds_.size());
    for (std::size_t i = 0; i < feeds_.size(); ++i) ends_->readable[i] = feed_states_[i] == 1;
  }
  return result;
}

template <class Value>
auto BasicTsParser<Value>::entry_of(std::size_t outer) const -> Expecting {
  if (live_.size() <= outer) return {Next::Entry};
  return {Next::Entry, live_[live_.size() - 1 - outer].kind};
}

// A text that ends before the token just read stops the reading there: the end of the input
// (and with `closer`, a "}" first) closes every bracket open, unless a value is still missing
// (after ":" or at the start) or a key has no ":"; a "}" closes only an object. A text that ends
// inside a string ends the string there, before that "}": it reads when the string is a value
// and the "}" has an object to close, or nothing is left to read.
template <class Value>
void BasicTsParser<Value>::pass_line_ends(Expecting expecting) {
  const std::size_t start = tokenizer_.token_start();
  const std::size_t end = tokenizer_.pos();
  const bool top = !expecting.around;
  bool before = false;
  bool inside = false;
  switch (expecting.next) {
    case Next::Term:
      inside = !closer_ || expecting.around != Frame::Kind::Call;
      break;
    case Next::Separator:
      break;
    case Next::Entry:
      before = top || !closer_ || expecting.around == Frame::Kind::Object;
      inside = top || (!closer_ && expecting.around == Frame::Kind::Array);
      break;
  }
  settle_line_ends(start, before);
  settle_line_ends(end, inside);
}

template <class Value>
void BasicTsParser<Value>::settle_line_ends(std::size_t end, bool readable) {
  for (; next_feed_ < feeds_.size() && feeds_[next_feed_] < end; ++next_feed_) {
    unsigned char& state = feed_states_[next_feed_];
    if (state == 0) state = readable ? 1 : 2;
  }
}

// The tokenizer leaves "e" out of the number before a line feed ("1e" then "\n") and keeps it at
// the end of the input, where its digits may be still to come.
template <class Value>
void BasicTsParser<Value>::settle_cut_exponent() {
  std::size_t at = tokenizer_.pos();
  if (at >= chars_.size() || (chars_[at] != U'e' && chars_[at] != U'E')) return;
  ++at;
  if (at < chars_.size() && (chars_[at] == U'+' || chars_[at] == U'-')) ++at;
  std::size_t blank_end = at;
  while (blank_end < chars_.size() && text::is_space(chars_[blank_end])) ++blank_end;
  for (std::size_t i = next_feed_; i < feeds_.size() && feeds_[i] < blank_end; ++i) {
    if (feeds_[i] >= at && feed_states_[i] == 0) feed_states_[i] = 1;
  }
}

// Reads on from a point: the brackets open at its comma continue, innermost first, and each
// value they close with becomes the pending member of the one around it.
template <class Value>
ParseResult<Value> BasicTsParser<Value>::resume(const Point& point) {
  std::vector<Frame> frames = point.frames;  // the memo keeps its own for later readings
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    Frame& frame = frames[i];
    live_.push_back({frame.kind, &frame.entries, &frame.items, &frame.key,
                     frame.kind == Frame::Kind::Call ? &frame.name : nullptr, frame.depth});
  }
  advance({Next::Entry, frames.back().kind});
  std::optional<Value> value;
  for (std::size_t i = frames.size(); i-- > 0;) {
    Frame& frame = frames[i];
    if (value) {
      live_.pop_back();
      if (frame.kind == Frame::Kind::Array) {
        Build::push(frame.items, std::move(*value));
      } else {
        Build::insert(frame.entries, std::move(frame.key), std::move(*value));
      }
    }
    switch (frame.kind) {
      case Frame::Kind::Object:
        value = Build::map(TRY(parse_entries(TsToken::CloseBrace, kExpectedKey, frame.depth,
                                             std::move(frame.entries))));
        break;
      case Frame::Kind::Call: {
        Map args = TRY(parse_entries(TsToken::CloseParen, kExpectedArgumentName, frame.depth,
                                     std::move(frame.entries), &frame.name));
        value = Build::call(std::move(frame.name), std::move(args));
        break;
      }
      case Frame::Kind::Array:
        value = Build::array(TRY(parse_array(frame.depth, std::move(frame.items))));
        break;
    }
  }
  return std::move(*value);
}

template <class Value>
std::size_t BasicTsParser<Value>::byte_offset(std::size_t char_pos) {
  for (; counted_chars_ < char_pos; ++counted_chars_) {
    counted_bytes_ += text::decode_utf8(text_, counted_bytes_).length;
  }
  return counted_bytes_;
}

template <class Value>
void BasicTsParser<Value>::at_comma() {
  if (memo_ == nullptr) return;
  const std::size_t bytes = byte_offset(tokenizer_.pos());
  // Only the reading's last point is kept, and each copies all that was read before it: within a
  // long reading, points grow apart with what the reading covered, so that one reading of a
  // whole body copies its values a bounded number of times.
  const std::size_t gap = std::max(memo_->spacing_, (bytes - base_) / 4);
  if (bytes - last_point_bytes_ < gap) return;
  last_point_bytes_ = bytes;
  Point point;
  point.prefix.assign(text_.substr(0, bytes));
  point.depth = depth_;
  point.frames.reserve(live_.size());
  for (const LiveFrame& live : live_) {
    Frame frame;
    frame.kind = live.kind;
    frame.depth = live.depth;
    if (live.entries != nullptr) frame.entries = *live.entries;
    if (live.items != nullptr) frame.items = *live.items;
    if (live.key != nullptr) frame.key = *live.key;
    if (live.name != nullptr) frame.name = *live.name;
    point.frames.push_back(std::move(frame));
  }
  taken_ = std::move(point);
}

template <class Value>
ParseResult<Value> BasicTsParser<Value>::parse_value(std::size_t depth) {
  switch (current_.kind) {
    case TsToken::Identifier:
      return parse_word(depth);
    case TsToken::StringLiteral: {
      std::string text = std::move(current_.text);
      advance(entry_of(0));
      return Build::text(std::move(text));
    }
    case TsToken::NumberLiteral: {
      const double number = current_.number;
      if (ends_ != nullptr && !closer_) settle_cut_exponent();
      advance(entry_of(0));
      return Build::number(number);
    }
    case TsToken::BooleanLiteral: {
      const bool flag = current_.boolean;
      advance(entry_of(0));
      return Build::boolean(flag);
    }
    case TsToken::Null:
      advance(entry_of(0));
      return Build::null();
    case TsToken::OpenBrace:
      if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
      advance({Next::Entry, Frame::Kind::Object});
      return Build::map(TRY(parse_entries(TsToken::CloseBrace, kExpectedKey, depth + 1)));
    case TsToken::OpenBracket:
      if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
      advance({Next::Entry, Frame::Kind::Array});
      return Build::array(TRY(parse_array(depth + 1)));
    default:
      return failure(kUnexpectedToken, current_);
  }
}

// An identifier followed by "(" names a call, two levels deep: the call's object and its
// arguments' object. Otherwise it starts bare text, which takes in the identifiers that follow,
// up to one that is itself followed by ":" or "=" and so starts the next key: {a: hello b: 2}
// holds a = hello and b = 2.
template <class Value>
ParseResult<Value> BasicTsParser<Value>::parse_word(std::size_t depth) {
  std::string text = std::move(current_.text);
  advance(entry_of(0));
  if (current_.kind == TsToken::OpenParen) {
    if (depth + 1 >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
    advance({Next::Entry, Frame::Kind::Call});
    Map args = TRY(parse_entries(TsToken::CloseParen, kExpectedArgumentName, depth + 2, {},
                                 &text));
    return Build::call(std::move(text), std::move(args));
  }
  while (current_.kind == TsToken::Identifier) {
    const std::size_t after_word = tokenizer_.pos();
    TsToken word = std::move(current_);
    advance(entry_of(0));
    if (current_.kind == TsToken::Equals) {
      current_ = std::move(word);
      tokenizer_.rewind_to(after_word);
      break;
    }
    text += ' ';
    text += word.text;
  }
  return Build::text(std::move(text));
}

// The entries of an object or the named arguments of a call, after the opening bracket. Commas
// are optional and may repeat; the end of the input closes what is open.
template <class Value>
auto BasicTsParser<Value>::parse_entries(TsToken::Kind close, std::string_view no_key,
                                         std::size_t depth, Map entries, const std::string* call)
    -> ParseResult<Map> {
  const auto kind = call != nullptr ? Frame::Kind::Call : Frame::Kind::Object;
  FrameGuard guard(live_, {kind, &entries, nullptr, nullptr, call, depth});
  const Expecting next_entry{Next::Entry, kind};
  while (true) {
    if (current_.kind == close) {
      advance(entry_of(1));
      return entries;
    }
    switch (current_.kind) {
      case TsToken::Eof:
        return entries;
      case TsToken::Comma:
        at_comma();
        advance(next_entry);
        continue;
      case TsToken::Identifier:
      case TsToken::StringLiteral: {
        std::string key = std::move(current_.text);
        advance({Next::Separator});
        if (current_.kind != TsToken::Equals) return failure(kExpectedSeparator, current_);
        advance({Next::Term, next_entry.around});
        guard.frame().key = &key;
        Value value = TRY(parse_value(depth));
        guard.frame().key = nullptr;
        Build::insert(entries, std::move(key), std::move(value));
        continue;
      }
      default:
        return failure(no_key, current_);
    }
  }
}

template <class Value>
auto BasicTsParser<Value>::parse_array(std::size_t depth, Array items) -> ParseResult<Array> {
  const FrameGuard guard(live_, {Frame::Kind::Array, nullptr, &items, nullptr, nullptr, depth});
  while (true) {
    switch (current_.kind) {
      case TsToken::CloseBracket:
        advance(entry_of(1));
        return items;
      case TsToken::Eof:
        return items;
      case TsToken::Comma:
        at_comma();
        advance({Next::Entry, Frame::Kind::Array});
        continue;
      default:
        Build::push(items, TRY(parse_value(depth)));
    }
  }
}

template class BasicTsParser<TsValue>;
template class BasicTsParser<Json>;

ParseResult<TsValue> parse_ts_value_at(std::string_view text, std::size_t depth,
                                       TsResumeMemo* memo) {
  return parse_literal_at<TsValue>(text, depth, memo);
}

ParseResult<TsValue> parse_ts_value(std::string_view text) { return parse_ts_value_at(text, 0); }

}  // namespace tolvane::protocol
