#include "protocol/ts_parser.h"

#include <utility>

#include "base/try.h"
#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

std::unexpected<std::string> failure(std::string_view message, const TsToken& token) {
  return std::unexpected(std::string(message) + render_token(token));
}

}  // namespace

TsParser::TsParser(std::string_view text, std::size_t depth)
    : chars_(text::to_code_points(text)), tokenizer_(chars_), depth_(depth) {}

ParseResult<TsValue> TsParser::parse() {
  advance();
  return parse_value(depth_);
}

ParseResult<TsValue> TsParser::parse_value(std::size_t depth) {
  switch (current_.kind) {
    case TsToken::Identifier:
      return parse_word(depth);
    case TsToken::StringLiteral: {
      std::string text = std::move(current_.text);
      advance();
      return TsValue(std::move(text));
    }
    case TsToken::NumberLiteral: {
      const double number = current_.number;
      advance();
      return TsValue(number);
    }
    case TsToken::BooleanLiteral: {
      const bool flag = current_.boolean;
      advance();
      return TsValue(flag);
    }
    case TsToken::Null:
      advance();
      return TsValue();
    case TsToken::OpenBrace:
      if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
      advance();
      return TsValue(TRY(parse_entries(TsToken::CloseBrace, kExpectedKey, depth + 1)));
    case TsToken::OpenBracket:
      if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
      advance();
      return TsValue(TRY(parse_array(depth + 1)));
    default:
      return failure(kUnexpectedToken, current_);
  }
}

// An identifier followed by "(" names a call. Otherwise it starts bare text, which takes in the
// identifiers that follow, up to one that is itself followed by ":" or "=" and so starts the
// next key: {a: hello b: 2} holds a = hello and b = 2.
ParseResult<TsValue> TsParser::parse_word(std::size_t depth) {
  std::string text = std::move(current_.text);
  advance();
  if (current_.kind == TsToken::OpenParen) {
    if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
    advance();
    TsMap args = TRY(parse_entries(TsToken::CloseParen, kExpectedArgumentName, depth + 1));
    return TsValue(TsCall{std::move(text), std::move(args)});
  }
  while (current_.kind == TsToken::Identifier) {
    const std::size_t after_word = tokenizer_.pos();
    TsToken word = std::move(current_);
    advance();
    if (current_.kind == TsToken::Equals) {
      current_ = std::move(word);
      tokenizer_.rewind_to(after_word);
      break;
    }
    text += ' ';
    text += word.text;
  }
  return TsValue(std::move(text));
}

// The entries of an object or the named arguments of a call, after the opening bracket. Commas
// are optional and may repeat; the end of the input closes what is open.
ParseResult<TsMap> TsParser::parse_entries(TsToken::Kind close, std::string_view no_key,
                                           std::size_t depth) {
  TsMap entries;
  while (true) {
    if (current_.kind == close) {
      advance();
      return entries;
    }
    switch (current_.kind) {
      case TsToken::Eof:
        return entries;
      case TsToken::Comma:
        advance();
        continue;
      case TsToken::Identifier:
      case TsToken::StringLiteral: {
        std::string key = std::move(current_.text);
        advance();
        if (current_.kind != TsToken::Equals) return failure(kExpectedSeparator, current_);
        advance();
        entries.insert_or_assign(std::move(key), TRY(parse_value(depth)));
        continue;
      }
      default:
        return failure(no_key, current_);
    }
  }
}

ParseResult<TsArray> TsParser::parse_array(std::size_t depth) {
  TsArray items;
  while (true) {
    switch (current_.kind) {
      case TsToken::CloseBracket:
        advance();
        return items;
      case TsToken::Eof:
        return items;
      case TsToken::Comma:
        advance();
        continue;
      default:
        items.push_back(TRY(parse_value(depth)));
    }
  }
}

ParseResult<TsValue> parse_ts_value_at(std::string_view text, std::size_t depth) {
  TsParser parser(text, depth);
  return parser.parse();
}

ParseResult<TsValue> parse_ts_value(std::string_view text) { return parse_ts_value_at(text, 0); }

}  // namespace tolvane::protocol
