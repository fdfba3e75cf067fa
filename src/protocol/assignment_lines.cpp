#include "protocol/assignment_lines.h"

#include "base/try.h"
#include "protocol/ts_parser.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

constexpr std::size_t kTabWidth = 4;

std::unexpected<std::string> near(std::string_view message, std::string_view line) {
  std::string text(message);
  text += line;
  text += '\'';
  return std::unexpected(std::move(text));
}

bool opens_bracket(std::string_view text) {
  return text.starts_with('[') || text.starts_with('{');
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t indentation_of(std::string_view line) {
  std::size_t indent = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const text::DecodedCodePoint d = text::decode_utf8(line, pos);
    if (!d.valid || !text::is_space(d.code_point)) break;
    indent += d.code_point == U'\t' ? kTabWidth : 1;
    pos += d.length;
  }
  return indent;
}

// The readers share one cursor over the lines; each consumes the lines it reads.
class LineReader {
 public:
  LineReader(const std::vector<AssignmentLine>& lines, TsResumeMemo* memo)
      : lines_(lines), memo_(memo) {}

  ParseResult<TsMap> parse_assignment_block(std::size_t level, std::size_t depth);

 private:
  const AssignmentLine* current() const {
    return cursor_ < lines_.size() ? &lines_[cursor_] : nullptr;
  }
  ParseResult<TsValue> key_line_value(std::size_t indent, const std::string& value,
                                      std::size_t depth);
  ParseResult<TsValue> parse_nested_value(std::size_t level, std::size_t depth);
  ParseResult<TsValue> read_joined(std::size_t level, std::size_t depth);
  ParseResult<TsArray> parse_dash_list(std::size_t level, std::size_t depth);
  ParseResult<TsValue> dash_item(std::string_view rest, std::size_t level, std::size_t depth);
  ParseResult<TsValue> bracket_item(std::string_view rest, std::size_t level, std::size_t deeper,
                                    std::size_t depth);
  void consume_closer_deeper_than(std::size_t level, std::string_view closer);

  const std::vector<AssignmentLine>& lines_;
  TsResumeMemo* memo_;  // for the values spread over several lines
  std::size_t cursor_ = 0;
};

// Builds an object from the lines at exactly `level`.
ParseResult<TsMap> LineReader::parse_assignment_block(std::size_t level, std::size_t depth) {
  if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
  TsMap entries;
  while (const AssignmentLine* line = current()) {
    if (line->indent < level) break;
    if (line->indent > level) return near(kUnexpectedIndentationNear, line->text);
    if (line->text == "}" || line->text == "]") {
      ++cursor_;
      break;
    }
    if (line->text.starts_with('-')) return near(kUnexpectedArrayItemNear, line->text);
    auto pair = split_key_value(line->text);
    if (!pair) return near(kExpectedPairNear, line->text);
    ++cursor_;
    entries.insert_or_assign(std::move(pair->first),
                             TRY(key_line_value(line->indent, pair->second, depth)));
  }
  return entries;
}

// The value of a key line. Values that do not read as literals stay raw text, so prose such
// as "Hello, world!" or "see (appendix)" survives as written.
ParseResult<TsValue> LineReader::key_line_value(std::size_t indent, const std::string& value,
                                                std::size_t depth) {
  if (value.empty()) return parse_nested_value(indent, depth + 1);
  if (opens_bracket(value)) {
    std::string collected = value;
    while (const AssignmentLine* line = current()) {
      const bool closes = line->indent == indent && (line->text == "}" || line->text == "]");
      if (line->indent <= indent && !closes) break;
      collected += '\n';
      collected += line->text;
      ++cursor_;
      if (closes) break;
    }
    auto parsed = parse_ts_value_at(collected, depth + 1, memo_);
    return parsed ? std::move(*parsed) : TsValue(std::move(collected));
  }
  if (value == "false" || value == "true") return TsValue(value == "true");
  if (value == "null") return TsValue();
  const char first = value.front();
  if (first == '"' || first == '\'' || first == '(' || first == '-' || is_ascii_digit(first)) {
    auto parsed = parse_ts_value_at(value, depth + 1);
    return parsed ? std::move(*parsed) : TsValue(value);
  }
  if (value.find('(') != std::string::npos) {
    auto parsed = parse_ts_value_at(value, depth + 1);
    if (parsed && parsed->get_if<TsCall>() != nullptr) return std::move(*parsed);
  }
  return TsValue(value);
}

// The value under a key or dash whose own value is empty.
ParseResult<TsValue> LineReader::parse_nested_value(std::size_t level, std::size_t depth) {
  const AssignmentLine* line = current();
  if (line == nullptr || line->indent < level) return TsValue();
  if (line->indent == level) {
    if (!opens_bracket(line->text)) return TsValue();
    return read_joined(level, depth);
  }
  const std::size_t deeper = line->indent;
  if (line->text.starts_with('-')) return TsValue(TRY(parse_dash_list(deeper, depth)));
  if (opens_bracket(line->text)) return read_joined(deeper, depth);
  return TsValue(TRY(parse_assignment_block(deeper, depth)));
}

// A bracketed value spread over the line at the cursor and every following line indented
// `level` or more.
ParseResult<TsValue> LineReader::read_joined(std::size_t level, std::size_t depth) {
  std::string joined;
  while (const AssignmentLine* line = current()) {
    if (line->indent < level) break;
    if (!joined.empty()) joined += '\n';
    joined += line->text;
    ++cursor_;
  }
  auto parsed = parse_ts_value_at(joined, depth, memo_);
  if (!parsed) {
    std::string message(kFailedNestedJson);
    message += parsed.error();
    return std::unexpected(std::move(message));
  }
  return parsed;
}

// Builds an array from the lines at exactly `level` that begin with "-".
ParseResult<TsArray> LineReader::parse_dash_list(std::size_t level, std::size_t depth) {
  if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
  TsArray items;
  while (const AssignmentLine* line = current()) {
    if (line->indent < level) break;
    if (line->indent == level && !line->text.starts_with('-')) break;
    if (line->indent > level) return near(kUnexpectedIndentationNear, line->text);
    ++cursor_;
    const std::string_view rest = text::trim_start(line->text.substr(1));
    items.push_back(TRY(dash_item(rest, level, depth)));
  }
  return items;
}

// One item of a dash list. Unlike key lines, items never fall back to raw text.
ParseResult<TsValue> LineReader::dash_item(std::string_view rest, std::size_t level,
                                           std::size_t depth) {
  if (rest.empty()) return parse_nested_value(level, depth + 1);
  if (opens_bracket(rest)) {
    const AssignmentLine* next = current();
    if (next != nullptr && next->indent > level) {
      return bracket_item(rest, level, next->indent, depth);
    }
    return parse_ts_value_at(rest, depth + 1);
  }
  auto pair = split_key_value(rest);
  if (!pair) return parse_ts_value_at(rest, depth + 1);
  TsMap item;
  if (pair->second.empty()) {
    item.insert_or_assign(pair->first, TRY(parse_nested_value(level, depth + 2)));
  } else {
    item.insert_or_assign(pair->first, TRY(parse_ts_value_at(pair->second, depth + 2)));
  }
  const AssignmentLine* next = current();
  if (next != nullptr && next->indent > level) {
    item.merge(TRY(parse_assignment_block(next->indent, depth + 1)));
  }
  return TsValue(std::move(item));
}

// "- {" or "- [" with deeper lines under it: an object whose entries continue as key lines, or
// a list of lists.
ParseResult<TsValue> LineReader::bracket_item(std::string_view rest, std::size_t level,
                                              std::size_t deeper, std::size_t depth) {
  if (rest.starts_with('{')) {
    std::string_view inner = rest;
    while (inner.starts_with('{')) inner.remove_prefix(1);
    inner = text::trim(inner);
    while (inner.ends_with('}')) inner.remove_suffix(1);
    inner = text::trim(inner);
    TsMap item;
    if (!inner.empty()) {
      std::string wrapped = "{";
      wrapped += inner;
      wrapped += '}';
      TsValue head = TRY(parse_ts_value_at(wrapped, depth + 1));
      if (TsMap* map = std::get_if<TsMap>(&head.value)) item = std::move(*map);
    }
    item.merge(TRY(parse_assignment_block(deeper, depth + 1)));
    consume_closer_deeper_than(level, "}");
    return TsValue(std::move(item));
  }
  if (rest == "[") {
    TsArray items = TRY(parse_dash_list(deeper, depth + 1));
    consume_closer_deeper_than(level, "]");
    return TsValue(std::move(items));
  }
  return parse_ts_value_at(rest, depth + 1);
}

void LineReader::consume_closer_deeper_than(std::size_t level, std::string_view closer) {
  const AssignmentLine* line = current();
  if (line != nullptr && line->indent > level && line->text == closer) ++cursor_;
}

}  // namespace

std::vector<AssignmentLine> assignment_lines(std::string_view text) {
  std::vector<AssignmentLine> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim_end(text.substr(start, end - start));
    if (!line.empty()) {
      lines.push_back({text::trim_start(line), indentation_of(line)});
    }
    start = end + 1;
  }
  return lines;
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text) {
  std::size_t separator = text.find(':');
  if (separator == std::string_view::npos) separator = text.find('=');
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view key = text::trim(text.substr(0, separator));
  if (key.empty()) return std::nullopt;
  return std::pair{std::string(key), std::string(text::trim(text.substr(separator + 1)))};
}

ParseResult<TsMap> parse_assignment_lines(std::string_view text, TsResumeMemo* memo) {
  const std::vector<AssignmentLine> lines = assignment_lines(text);
  if (lines.empty()) return TsMap();
  LineReader reader(lines, memo);
  return reader.parse_assignment_block(lines.front().indent, 0);
}

ParseResult<TsMap> parse_assignment_object(std::string_view text, TsResumeMemo* memo) {
  std::optional<ParseResult<TsMap>> by_lines;
  if (text.find('\n') != std::string_view::npos) {
    by_lines = parse_assignment_lines(text, memo);
    if (*by_lines) return std::move(*by_lines);
  }
  std::string wrapped = "{";
  wrapped += text;
  wrapped += '}';
  if (auto literal = parse_ts_value_at(wrapped, 0, memo)) {
    if (TsMap* map = std::get_if<TsMap>(&literal->value)) return std::move(*map);
  }
  if (!by_lines) by_lines = parse_assignment_lines(text, memo);
  return std::move(*by_lines);
}

}  // namespace tolvane::protocol
