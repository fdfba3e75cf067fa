#pragma once
// The recursive reader of one literal value, shared by `parse_ts_value` and the readers of the
// indentation form.
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/ts_object.h"
#include "protocol/ts_tokenizer.h"

namespace tolvane::protocol {

inline constexpr std::string_view kUnexpectedToken = "Unexpected token: ";
inline constexpr std::string_view kExpectedSeparator = "Expected '=' or ':', got: ";
inline constexpr std::string_view kExpectedKey = "Expected key, got: ";
inline constexpr std::string_view kExpectedArgumentName = "Expected argument name, got: ";
inline constexpr std::string_view kTooDeep = "Nesting deeper than 128 levels";

class TsParser {
 public:
  // `depth`: how many levels of nesting already enclose the text.
  TsParser(std::string_view text, std::size_t depth);
  TsParser(const TsParser&) = delete;
  TsParser& operator=(const TsParser&) = delete;

  // Reads the first token and one value.
  ParseResult<TsValue> parse();

 private:
  void advance() { current_ = tokenizer_.next_token(); }
  ParseResult<TsValue> parse_value(std::size_t depth);
  ParseResult<TsValue> parse_word(std::size_t depth);
  ParseResult<TsMap> parse_entries(TsToken::Kind close, std::string_view no_key,
                                   std::size_t depth);
  ParseResult<TsArray> parse_array(std::size_t depth);

  std::u32string chars_;
  TsTokenizer tokenizer_;
  TsToken current_;
  std::size_t depth_;
};

// `parse_ts_value` for a text found inside `depth` levels of nesting.
ParseResult<TsValue> parse_ts_value_at(std::string_view text, std::size_t depth);

}  // namespace tolvane::protocol
