#pragma once
// The tokens of the object-literal notation. The tokenizer is forgiving by design: characters
// that start no token (quotes other than the double quote, "+", "!", letters outside ASCII ...)
// are skipped, and an unterminated string ends with the model's text. Model output that is JSON
// reads as JSON: strings keep their JSON escapes and numbers their exponent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::protocol {

struct TsToken {
  enum Kind : std::uint8_t {
    Identifier,
    Equals,  // ":" or "="
    StringLiteral,
    NumberLiteral,
    BooleanLiteral,
    OpenParen,
    CloseParen,
    OpenBrace,
    CloseBrace,
    OpenBracket,
    CloseBracket,
    Comma,
    Null,
    Eof,
  };

  Kind kind = Eof;
  std::string text;  // Identifier and StringLiteral
  double number = 0.0;
  bool boolean = false;
};

// The kind's name, followed for the four kinds that carry something by the payload in
// parentheses: Comma, Identifier("a"), NumberLiteral(1.0), BooleanLiteral(true).
std::string render_token(const TsToken& token);

class TsTokenizer {
 public:
  // `text_end`: where the model's text ends, when the reader added characters after it (the
  // "}" around a body read as an object literal). A string still open there ends there, so the
  // added characters never become part of a value; all else reads them as written.
  explicit TsTokenizer(std::u32string_view chars, std::size_t text_end = std::u32string_view::npos)
      : chars_(chars), text_end_(std::min(text_end, chars.size())) {}

  // Reads the token at the cursor and moves past it.
  TsToken next_token();

  std::size_t pos() const { return pos_; }
  // Where the token last read begins (the end of the input for `Eof`).
  std::size_t token_start() const { return token_start_; }
  void rewind_to(std::size_t pos) { pos_ = pos; }

 private:
  TsToken read_string();
  TsToken read_word();
  void read_unicode_escape(std::u32string_view chars, std::string& out);
  TsToken read_number();
  std::size_t end_of_exponent() const;

  std::u32string_view chars_;
  std::size_t text_end_;
  std::size_t pos_ = 0;
  std::size_t token_start_ = 0;
};

}  // namespace tolvane::protocol
