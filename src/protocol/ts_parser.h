#pragma once
// The recursive reader of one literal value, shared by `parse_ts_value` and the readers of the
// indentation form, and able to build the JSON that the value converts to directly.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "protocol/ts_object.h"
#include "protocol/ts_tokenizer.h"

namespace tolvane::protocol {

inline constexpr std::string_view kUnexpectedToken = "Unexpected token: ";
inline constexpr std::string_view kExpectedSeparator = "Expected '=' or ':', got: ";
inline constexpr std::string_view kExpectedKey = "Expected key, got: ";
inline constexpr std::string_view kExpectedArgumentName = "Expected argument name, got: ";
inline constexpr std::string_view kTooDeep = "Nesting deeper than 121 levels";
static_assert(kMaxBodyNesting == 121, "kTooDeep names the bound");

// The number a literal's number becomes in JSON: whole numbers become integers (unsigned when
// not negative, saturating at 2^64), NaN and the infinities null.
Json literal_number_json(double number);

// How a reading builds the values it reads: as literal values, or straight as the JSON they
// convert to (numbers by `literal_number_json`, a call as {"__kind": "call", "name", "args"}),
// which is what the orchestrator delivers.
template <class Value>
struct TsBuilder;

template <>
struct TsBuilder<TsValue> {
  using Map = TsMap;
  using Array = TsArray;
  static TsValue text(std::string text) { return TsValue(std::move(text)); }
  static TsValue number(double number) { return TsValue(number); }
  static TsValue boolean(bool flag) { return TsValue(flag); }
  static TsValue null() { return TsValue(); }
  static TsValue map(Map entries) { return TsValue(std::move(entries)); }
  static TsValue array(Array items) { return TsValue(std::move(items)); }
  static TsValue call(std::string name, Map args) {
    return TsValue(TsCall{std::move(name), std::move(args)});
  }
  static void insert(Map& entries, std::string key, TsValue value) {
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  static void push(Array& items, TsValue value) { items.push_back(std::move(value)); }
  static void merge(Map& entries, Map&& more) { entries.merge(std::move(more)); }
  static Map* as_map(TsValue& value) { return std::get_if<TsMap>(&value.value); }
};

template <>
struct TsBuilder<Json> {
  using Map = Json::object_t;
  using Array = Json::array_t;
  static Json text(std::string text) { return Json(std::move(text)); }
  static Json number(double number) { return literal_number_json(number); }
  static Json boolean(bool flag) { return Json(flag); }
  static Json null() { return Json(); }
  static Json map(Map entries) { return Json(std::move(entries)); }
  static Json array(Array items) { return Json(std::move(items)); }
  static Json call(std::string name, Map args);
  // A key already present keeps its place and takes the new value, as in a literal map.
  static void insert(Map& entries, std::string key, Json value) {
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  static void push(Array& items, Json value) { items.push_back(std::move(value)); }
  static void merge(Map& entries, Map&& more) {
    for (auto& [key, value] : more) entries.insert_or_assign(key, std::move(value));
  }
  // Also the JSON of a call: only for a text that cannot hold one at its top (one that begins
  // with "{").
  static Map* as_map(Json& value) { return value.is_object() ? &value.get_ref<Map&>() : nullptr; }
};

// A bracket open at a resume point, with what it holds so far.
template <class Value>
struct TsResumeFrame {
  enum class Kind : unsigned char { Object, Call, Array };
  Kind kind = Kind::Object;
  typename TsBuilder<Value>::Map entries;  // Object and Call
  typename TsBuilder<Value>::Array items;  // Array
  std::string key;   // Object and Call: the member whose value is being read (outer frames)
  std::string name;  // Call
  std::size_t depth = 0;
};

template <class Value>
struct TsResumePoint {
  std::string prefix;  // the text read, up to and with the comma
  std::size_t depth = 0;
  std::vector<TsResumeFrame<Value>> frames;  // outermost first; the last one is at the comma
};

// Points where readings of literals may resume. A streamed body is read again at every chunk;
// after a comma inside brackets, the reader's state (the brackets open around it and what they
// hold so far) depends on the text before the comma alone, so a later reading of a text that
// begins with that same text takes the state from here and reads only what follows. Every point
// records the text it follows, so a point is used only for a text it fits, and any text may be
// read with the same memo. Holds a few points for each kind of reading; the reading that resumed
// from one replaces it.
class TsResumeMemo {
 public:
  // `spacing`: how much text a reading covers at least between two points it leaves (more in a
  // long reading). Each point copies what was read before it, so a growing body costs a copy of
  // what it holds every `spacing` bytes, and a reading reads about that much again.
  explicit TsResumeMemo(std::size_t spacing = 512) : spacing_(spacing) {}

  void clear() {
    literal_points_.clear();
    json_points_.clear();
    settled_.clear();
  }

  // What the lenient readers give for a body whose reading failed at a line that no text
  // appended later changes (see orchestrator_body.h): any text that begins with the same text
  // up to a line feed after that line gives it too. One kind for each reader.
  using Settled = std::variant<std::optional<TsMap>, std::optional<Json::object_t>,
                               ParseResult<TsValue>, ParseResult<Json>>;
  // The outcome of the kind asked for that a text was found to give, or null.
  template <class Outcome>
  const Outcome* settled(std::string_view text) const {
    for (const SettledReading& reading : settled_) {
      const Outcome* outcome = std::get_if<Outcome>(&reading.outcome);
      if (outcome != nullptr && text.starts_with(reading.prefix)) return outcome;
    }
    return nullptr;
  }
  // Remembers the outcome for the texts that begin with `prefix`; a few are kept, the latest.
  void settle(std::string prefix, Settled outcome) {
    if (settled_.size() == kSettledKept) settled_.erase(settled_.begin());
    settled_.push_back({std::move(prefix), std::move(outcome)});
  }

 private:
  struct SettledReading {
    std::string prefix;
    Settled outcome;
  };
  static constexpr std::size_t kSettledKept = 4;

  template <class Value>
  friend class BasicTsParser;

  template <class Value>
  std::vector<TsResumePoint<Value>>& points() {
    if constexpr (std::is_same_v<Value, Json>) {
      return json_points_;
    } else {
      return literal_points_;
    }
  }
  // The longest point that `text`, read at `depth`, begins with.
  template <class Value>
  const TsResumePoint<Value>* find(std::string_view text, std::size_t depth);
  template <class Value>
  void record(TsResumePoint<Value> point, const TsResumePoint<Value>* replaces);

  std::size_t spacing_;
  std::vector<TsResumePoint<TsValue>> literal_points_;
  std::vector<TsResumePoint<Json>> json_points_;
  std::vector<SettledReading> settled_;
};

// What a reading learns about the line feeds of its text: for each, whether the text cut there
// (and trimmed) reads as well, followed by the "}" the reader added when it has one (the line
// form reads a body as an object literal by putting it between braces). The lenient readers look
// for the longest leading run of lines that reads; one reading that fills this tells it for every
// run.
struct TsLineEnds {
  std::vector<bool> readable;  // one per line feed of the text, in order
};

// Reads one literal value into `Value`: TsValue, or Json.
template <class Value>
class BasicTsParser {
 public:
  using Build = TsBuilder<Value>;
  using Map = typename Build::Map;
  using Array = typename Build::Array;
  using Frame = TsResumeFrame<Value>;
  using Point = TsResumePoint<Value>;

  // `depth`: how many levels of nesting already enclose the text. With `memo`, the reading
  // resumes from its best point for the text and leaves a later point there. With `ends`, it
  // reads the whole text (no memo) and fills them. With `closer`, the text's last character is a
  // "}" that the reader added after the model's text: a string still open before it ends there.
  BasicTsParser(std::string_view text, std::size_t depth, TsResumeMemo* memo = nullptr,
                TsLineEnds* ends = nullptr, bool closer = false);
  BasicTsParser(const BasicTsParser&) = delete;
  BasicTsParser& operator=(const BasicTsParser&) = delete;

  // Reads the first token and one value.
  ParseResult<Value> parse();
  // After `parse`: where the last token read ends, in bytes of the text. A failed reading of a
  // text that goes on past there fails alike in every text with the same beginning a few
  // characters further (the tokenizer looks that far ahead at most).
  std::size_t read_to() { return byte_offset(tokenizer_.pos()); }

 private:
  // A bracket being read: where its contents live, for a point taken inside it.
  struct LiveFrame {
    typename Frame::Kind kind;
    Map* entries = nullptr;
    Array* items = nullptr;
    const std::string* key = nullptr;  // while a member's value is read
    const std::string* name = nullptr;
    std::size_t depth = 0;
  };
  class FrameGuard;

  // What the next token is read as: a value (`Term`: at the start, or after ":"), the ":" after
  // a key, or an entry of the bracket around (a key, an element, a comma or the closer). After
  // a value or a closed bracket the next token is an entry of the bracket around it. Whether a
  // text that ends before that token reads depends on this alone.
  enum class Next : unsigned char { Term, Separator, Entry };
  struct Expecting {
    Next next;
    std::optional<typename Frame::Kind> around = std::nullopt;  // none: the top value
  };
  // An entry of the bracket `outer` levels out from the innermost one being read.
  Expecting entry_of(std::size_t outer) const;

  void advance(Expecting expecting) {
    current_ = tokenizer_.next_token();
    if (ends_ != nullptr) pass_line_ends(expecting);
  }
  // The line feeds before the token just read, and inside it (a string), are decided: a text
  // that ends there reads exactly when the reading could have stopped there.
  void pass_line_ends(Expecting expecting);
  // Passes the line feeds before `end` (in chars): those still undecided read as `readable` says.
  void settle_line_ends(std::size_t end, bool readable);
  // A number that a line feed follows after an exponent marker ("1e", "2E-") takes in the marker
  // in a text that ends at that line feed: it reads as a value.
  void settle_cut_exponent();
  ParseResult<Value> resume(const Point& point);
  ParseResult<Value> parse_value(std::size_t depth);
  ParseResult<Value> parse_word(std::size_t depth);
  ParseResult<Map> parse_entries(TsToken::Kind close, std::string_view no_key, std::size_t depth,
                                 Map entries = {}, const std::string* call = nullptr);
  ParseResult<Array> parse_array(std::size_t depth, Array items = {});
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
  const Point* resumed_from_ = nullptr;
  std::vector<LiveFrame> live_;
  std::optional<Point> taken_;
  // The last char position whose byte offset is known, and that offset; where the last point
  // was taken.
  std::size_t counted_chars_ = 0;
  std::size_t counted_bytes_ = 0;
  std::size_t last_point_bytes_ = 0;
  // The line ends learnt: where the line feeds stand in `chars_`, what each is decided to be
  // (0: not yet, 1: readable, 2: not), and the first one not yet passed.
  TsLineEnds* ends_ = nullptr;
  bool closer_ = false;
  std::vector<std::size_t> feeds_;
  std::vector<unsigned char> feed_states_;
  std::size_t next_feed_ = 0;
};

// One value read from `text` inside `depth` levels of nesting, built as `Value`, resuming with
// `memo`, or learning `ends`.
template <class Value>
ParseResult<Value> parse_literal_at(std::string_view text, std::size_t depth,
                                    TsResumeMemo* memo = nullptr, TsLineEnds* ends = nullptr) {
  return BasicTsParser<Value>(text, depth, memo, ends).parse();
}

// `body` between braces.
std::string in_braces(std::string_view body);

// The object literal that the line form reads a body as: `body` between braces, which are not
// the model's text. A string the model left open ends where the body ends; everything else reads
// as `parse_literal_at` reads "{", the body and "}". With `read_to`, learns the parser's `read_to`
// in that braced text (the "{" comes first): more than the body's size when the reading looked
// to the body's end.
template <class Value>
ParseResult<Value> parse_braced_at(std::string_view body, TsResumeMemo* memo = nullptr,
                                   TsLineEnds* ends = nullptr, std::size_t* read_to = nullptr) {
  const std::string braced = in_braces(body);
  BasicTsParser<Value> parser(braced, 0, memo, ends, true);
  ParseResult<Value> result = parser.parse();
  if (read_to != nullptr) *read_to = parser.read_to();
  return result;
}

// `parse_ts_value` for a text found inside `depth` levels of nesting, resuming with `memo`.
ParseResult<TsValue> parse_ts_value_at(std::string_view text, std::size_t depth,
                                       TsResumeMemo* memo = nullptr);

}  // namespace tolvane::protocol
