#pragma once
// A pull reader over JSON text. It reads one token or one value at a time, so that record
// readers can take a document apart key by key without building the whole value first.
//
// Positions follow one rule: an error raised after consuming bytes is placed after them (the
// column counts the bytes of its line that were read), and a syntax error found by looking at
// a byte is placed at that byte (its column counted from 1). Lines count from 1.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/buffered.h"
#include "json/error.h"
#include "json/value.h"

namespace tolvane::json {

enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_message(Syntax code);

// "invalid type: {found}, expected {expecting}" and the other data-error texts.
std::string invalid_type_message(std::string_view found, std::string_view expecting);

class Cursor {
 public:
  // Containers nest at most this deep minus one: the 128th level fails.
  static constexpr int kDepthLimit = 128;

  explicit Cursor(std::string_view text) : text_(text) {}

  // Skips white space (space, tab, line feed, carriage return) and returns the next byte
  // without consuming it, or nothing at the end of the text.
  std::optional<char> peek();
  // Consumes one byte; call only after peek() returned one.
  void eat() { ++index_; }
  std::size_t offset() const { return index_; }

  // Errors placed by the rule above.
  Error error_at_peek(Syntax code) const;  // at the byte looked at
  Error error_here(Syntax code) const;     // after what was consumed
  Error data_error(std::string message) const;  // a record reader's error, after what was consumed
  // Gives a position-less error the current position; an error with one is left as it is.
  Error fix(Error error) const;

  // Containers. enter() consumes the '[' or '{' that peek() returned and counts the depth;
  // leave_array()/leave_object() check the closing bracket, consume it and uncount the depth.
  // leave_array() reports an element beyond what the reader took as trailing characters.
  Expected<void> enter();
  Expected<void> leave_array();
  Expected<void> leave_object();
  // After a reader failed inside a container: closes it as far as it can (which moves the
  // position past the closing bracket and any white space) and fixes the error's position.
  Error abandon_array(Error error);
  Error abandon_object(Error error);

  // Whether another element follows; `first` is the caller's per-array flag, true at the start.
  Expected<bool> next_element(bool& first);
  // The next key of an object, or nothing at its end; the colon after it is consumed too when
  // `with_colon` (a reader that must reject the key before its value passes false and calls
  // colon() itself).
  Expected<std::optional<std::string>> next_key(bool& first, bool with_colon = true);
  // The same into `key`, returning whether there was one: a reader that reuses one buffer for
  // the keys of an object moves no key around.
  Expected<bool> next_key_into(bool& first, std::string& key, bool with_colon = true);
  Expected<void> colon();

  // Scalars. Anything else fails with invalid_type(expecting).
  Expected<std::string> read_string(std::string_view expecting);
  Expected<bool> read_bool(std::string_view expecting);
  // Consumes a null and returns true, or returns false leaving anything else unread.
  Expected<bool> read_null();

  // Whole values.
  Expected<void> skip_value();  // any depth, without recursion
  Expected<Json> read_value();
  Expected<Buffered> read_buffered();

  // "invalid type: {}, expected {}" naming the value at the cursor. A scalar is read to name it
  // (its own syntax error wins); a container is named without being consumed.
  Error invalid_type(std::string_view expecting);

  // Only white space may follow the value.
  Expected<void> finish();

 private:
  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  Error error_at(std::size_t index, std::string message) const;
  std::optional<unsigned char> peek_raw() const;
  Expected<void> parse_ident(std::string_view rest);
  Expected<Number> parse_number(bool positive);
  Expected<Number> finish_float(std::size_t start, bool positive, bool has_nonzero_digit);
  Expected<std::string> parse_string();  // after the opening quote
  Expected<void> parse_string_into(std::string& out);  // the same, into `out`
  Expected<void> parse_escape(std::string& out);
  Expected<std::uint16_t> decode_hex_escape();
  Expected<void> ignore_string();
  Expected<void> ignore_number();
  Expected<void> skip_scalar_or_open(char peeked, bool& opened);

  template <class Builder>
  Expected<typename Builder::Value> read_any(Builder& builder);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kDepthLimit;
};

}  // namespace tolvane::json
