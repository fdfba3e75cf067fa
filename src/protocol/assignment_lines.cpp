#include "protocol/assignment_lines.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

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

// Splits at the first ":", or at the first "=" when there is no ":"; key and value trimmed.
// Nothing when neither character occurs or the key is empty.
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text) {
  std::size_t separator = text.find(':');
  if (separator == std::string_view::npos) separator = text.find('=');
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view key = text::trim(text.substr(0, separator));
  if (key.empty()) return std::nullopt;
  return std::pair{std::string(key), std::string(text::trim(text.substr(separator + 1)))};
}

// The readers share one cursor over the lines; each consumes the lines it reads. `Value` is
// what they build: literal values, or the JSON those convert to.
//
// A reader may also learn, for each count m of leading lines, whether those lines alone read:
// the readers decide everything at the line under the cursor, so a reading of the first m lines
// goes as this one until a reader first looks at line m, and finds none there. Almost every
// reader then ends what it reads, and the reading succeeds; a bracketed value spread over lines
// and a "- [" or "- {" item are read from fewer lines, and learn it themselves.
template <class Value>
class LineReader {
 public:
  using Build = TsBuilder<Value>;
  using Map = typename Build::Map;
  using Array = typename Build::Array;

  // With `ends`, sized one more than the lines: what the readings of the first m lines give
  // (0: not yet known, 1: a value, 2: an error), filled as this reading goes.
  LineReader(const std::vector<AssignmentLine>& lines, TsResumeMemo* memo,
             std::vector<unsigned char>* ends = nullptr)
      : lines_(lines), memo_(memo), ends_(ends) {}

  ParseResult<Map> parse_assignment_block(std::size_t level, std::size_t depth);

  // After a reading: where the last line it looked at ends, in bytes of `text` (which the lines
  // view), or npos when it looked for a line after the last. The readers decide at the line
  // under the cursor, so a reading that failed fails alike whatever follows that line.
  std::size_t looked_to(std::string_view text) const {
    if (cursor_ >= lines_.size()) return std::string_view::npos;
    const std::string_view line = lines_[cursor_].text;
    return static_cast<std::size_t>(line.data() - text.data()) + line.size();
  }

 private:
  // The line at the cursor, where a reading of the lines before it would have ended.
  const AssignmentLine* current() {
    reach(true);
    return peek();
  }
  const AssignmentLine* peek() const {
    return cursor_ < lines_.size() ? &lines_[cursor_] : nullptr;
  }
  // What a reading of the lines before `line` gives, unless already known.
  void reach(bool readable, std::size_t line) {
    if (ends_ != nullptr && (*ends_)[line] == 0) (*ends_)[line] = readable ? 1 : 2;
  }
  void reach(bool readable) { reach(readable, cursor_); }
  ParseResult<Value> key_line_value(std::size_t indent, const std::string& value,
                                    std::size_t depth);
  ParseResult<Value> parse_nested_value(std::size_t level, std::size_t depth);
  ParseResult<Value> read_joined(std::size_t level, std::size_t depth);
  ParseResult<Array> parse_dash_list(std::size_t level, std::size_t depth);
  ParseResult<Value> dash_item(std::string_view rest, std::size_t level, std::size_t depth);
  ParseResult<Value> bracket_item(std::string_view rest, std::size_t level, std::size_t deeper,
                                  std::size_t depth);
  void consume_closer_deeper_than(std::size_t level, std::string_view closer);

  const std::vector<AssignmentLine>& lines_;
  TsResumeMemo* memo_;  // for the values spread over several lines
  std::vector<unsigned char>* ends_;
  std::size_t cursor_ = 0;
};

// Builds an object from the lines at exactly `level`.
template <class Value>
auto LineReader<Value>::parse_assignment_block(std::size_t level, std::size_t depth)
    -> ParseResult<Map> {
  if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
  Map entries;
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
    Build::insert(entries, std::move(pair->first),
                  TRY(key_line_value(line->indent, pair->second, depth)));
  }
  return entries;
}

// The value of a key line. Values that do not read as literals stay raw text, so prose such
// as "Hello, world!" or "see (appendix)" survives as written.
template <class Value>
ParseResult<Value> LineReader<Value>::key_line_value(std::size_t indent, const std::string& value,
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
    auto parsed = parse_literal_at<Value>(collected, depth + 1, memo_);
    return parsed ? std::move(*parsed) : Build::text(std::move(collected));
  }
  if (value == "false" || value == "true") return Build::boolean(value == "true");
  if (value == "null") return Build::null();
  const char first = value.front();
  if (first == '"' || first == '\'' || first == '(' || first == '-' || is_ascii_digit(first)) {
    auto parsed = parse_literal_at<Value>(value, depth + 1);
    return parsed ? std::move(*parsed) : Build::text(value);
  }
  if (value.find('(') != std::string::npos) {
    // Only a call is taken; the JSON of a call cannot be told from that of an object, so the
    // question is put to the literal reading.
    auto parsed = parse_ts_value_at(value, depth + 1);
    if (parsed && parsed->get_if<TsCall>() != nullptr) {
      if constexpr (std::is_same_v<Value, TsValue>) {
        return std::move(*parsed);
      } else {
        return parse_literal_at<Value>(value, depth + 1);
      }
    }
  }
  return Build::text(value);
}

// The value under a key or dash whose own value is empty.
template <class Value>
ParseResult<Value> LineReader<Value>::parse_nested_value(std::size_t level, std::size_t depth) {
  const AssignmentLine* line = current();
  if (line == nullptr || line->indent < level) return Build::null();
  if (line->indent == level) {
    if (!opens_bracket(line->text)) return Build::null();
    return read_joined(level, depth);
  }
  const std::size_t deeper = line->indent;
  if (line->text.starts_with('-')) return Build::array(TRY(parse_dash_list(deeper, depth)));
  if (opens_bracket(line->text)) return read_joined(deeper, depth);
  return Build::map(TRY(parse_assignment_block(deeper, depth)));
}

// A bracketed value spread over the line at the cursor and every following line indented
// `level` or more. The lines before any of them but the first would join fewer of them.
template <class Value>
ParseResult<Value> LineReader<Value>::read_joined(std::size_t level, std::size_t depth) {
  const std::size_t first = cursor_;
  std::string joined;
  while (const AssignmentLine* line = peek()) {
    if (line->indent < level) break;
    if (!joined.empty()) joined += '\n';
    joined += line->text;
    ++cursor_;
  }
  TsLineEnds ends;
  auto parsed = parse_literal_at<Value>(joined, depth, memo_, ends_ != nullptr ? &ends : nullptr);
  if (ends_ != nullptr) {
    for (std::size_t i = 0; i < ends.readable.size(); ++i) reach(ends.readable[i], first + 1 + i);
    reach(parsed.has_value());
  }
  if (!parsed) {
    std::string message(kFailedNestedJson);
    message += parsed.error();
    return std::unexpected(std::move(message));
  }
  return parsed;
}

// Builds an array from the lines at exactly `level` that begin with "-".
template <class Value>
auto LineReader<Value>::parse_dash_list(std::size_t level, std::size_t depth)
    -> ParseResult<Array> {
  if (depth >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
  Array items;
  while (const AssignmentLine* line = current()) {
    if (line->indent < level) break;
    if (line->indent == level && !line->text.starts_with('-')) break;
    if (line->indent > level) return near(kUnexpectedIndentationNear, line->text);
    ++cursor_;
    const std::string_view rest = text::trim_start(line->text.substr(1));
    Build::push(items, TRY(dash_item(rest, level, depth)));
  }
  return items;
}

// One item of a dash list. Unlike key lines, items never fall back to raw text.
template <class Value>
ParseResult<Value> LineReader<Value>::dash_item(std::string_view rest, std::size_t level,
                                                std::size_t depth) {
  if (rest.empty()) return parse_nested_value(level, depth + 1);
  if (opens_bracket(rest)) {
    // Without deeper lines after it, the item is its own line.
    const AssignmentLine* next = peek();
    if (next != nullptr && next->indent > level) {
      if (ends_ != nullptr) reach(parse_literal_at<Value>(rest, depth + 1).has_value());
      return bracket_item(rest, level, next->indent, depth);
    }
    ParseResult<Value> item = parse_literal_at<Value>(rest, depth + 1);
    reach(item.has_value());
    return item;
  }
  auto pair = split_key_value(rest);
  if (!pair) return parse_literal_at<Value>(rest, depth + 1);
  // The item is an object inside the list.
  if (depth + 1 >= kMaxBodyNesting) return std::unexpected(std::string(kTooDeep));
  Map item;
  if (pair->second.empty()) {
    Build::insert(item, pair->first, TRY(parse_nested_value(level, depth + 2)));
  } else {
    Build::insert(item, pair->first, TRY(parse_literal_at<Value>(pair->second, depth + 2)));
  }
  const AssignmentLine* next = current();
  if (next != nullptr && next->indent > level) {
    Build::merge(item, TRY(parse_assignment_block(next->indent, depth + 1)));
  }
  return Build::map(std::move(item));
}

// "- {" or "- [" with deeper lines under it: an object whose entries continue as key lines, or
// a list of lists.
template <class Value>
ParseResult<Value> LineReader<Value>::bracket_item(std::string_view rest, std::size_t level,
                                                   std::size_t deeper, std::size_t depth) {
  if (rest.starts_with('{')) {
    std::string_view inner = rest;
    while (inner.starts_with('{')) inner.remove_prefix(1);
    inner = text::trim(inner);
    const bool closed = inner.ends_with('}');
    while (inner.ends_with('}')) inner.remove_suffix(1);
    inner = text::trim(inner);
    Map item;
    if (!inner.empty()) {
      // A brace the model wrote closes the head again; one it did not write is implied, so a
      // string it left open ends with its text instead of taking the brace.
      const std::string braced = in_braces(inner);
      ParseResult<Value> head =
          BasicTsParser<Value>(braced, depth + 1, nullptr, nullptr, !closed).parse();
      if (!head) return std::unexpected(std::move(head.error()));
      if (Map* map = Build::as_map(*head)) item = std::move(*map);  // "{" reads as no call
    }
    Build::merge(item, TRY(parse_assignment_block(deeper, depth + 1)));
    consume_closer_deeper_than(level, "}");
    return Build::map(std::move(item));
  }
  if (rest == "[") {
    Array items = TRY(parse_dash_list(deeper, depth + 1));
    consume_closer_deeper_than(level, "]");
    return Build::array(std::move(items));
  }
  return parse_literal_at<Value>(rest, depth + 1);
}

template <class Value>
void LineReader<Value>::consume_closer_deeper_than(std::size_t level, std::string_view closer) {
  const AssignmentLine* line = current();
  if (line != nullptr && line->indent > level && line->text == closer) ++cursor_;
}

// With `looked_to`, learns the reader's `looked_to` when the reading fails.
template <class Value>
auto read_assignment_lines(std::string_view text, TsResumeMemo* memo,
                           std::size_t* looked_to = nullptr)
    -> ParseResult<typename TsBuilder<Value>::Map> {
  const std::vector<AssignmentLine> lines = assignment_lines(text);
  if (lines.empty()) return typename TsBuilder<Value>::Map();
  LineReader<Value> reader(lines, memo);
  auto read = reader.parse_assignment_block(lines.front().indent, 0);
  if (!read && looked_to != nullptr) *looked_to = reader.looked_to(text);
  return read;
}

// For each count m of leading lines, from none to all, whether those lines alone read in the
// line form (1) or not (2).
template <class Value>
std::vector<unsigned char> line_form_ends(const std::vector<AssignmentLine>& lines) {
  std::vector<unsigned char> ends(lines.size() + 1, 0);
  bool read = true;
  if (!lines.empty()) {
    LineReader<Value> reader(lines, nullptr, &ends);
    read = reader.parse_assignment_block(lines.front().indent, 0).has_value();
  }
  // The lines no reader looked at were left after the reading ended or failed: fewer lines end
  // or fail the same way.
  for (unsigned char& end : ends) {
    if (end == 0) end = read ? 1 : 2;
  }
  ends.front() = 1;  // no line: an empty object
  ends.back() = read ? 1 : 2;
  return ends;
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

template <class Value>
auto parse_assignment_map(std::string_view text, TsResumeMemo* memo, std::size_t* looked_to)
    -> ParseResult<typename TsBuilder<Value>::Map> {
  using Map = typename TsBuilder<Value>::Map;
  constexpr std::size_t kEnd = std::string_view::npos;
  std::size_t by_lines_to = kEnd;
  std::size_t literal_to = kEnd;
  std::optional<ParseResult<Map>> by_lines;
  if (text.find('\n') != std::string_view::npos) {
    by_lines = read_assignment_lines<Value>(text, memo, &by_lines_to);
    if (*by_lines) return std::move(*by_lines);
  }
  if (auto literal = parse_braced_at<Value>(text, memo, nullptr, &literal_to)) {
    if (Map* map = TsBuilder<Value>::as_map(*literal)) return std::move(*map);
    literal_to = kEnd;  // read, only not as an object
  }
  if (!by_lines) by_lines = read_assignment_lines<Value>(text, memo, &by_lines_to);
  if (looked_to != nullptr) {
    // The braced text's "{" comes first; a reading that reached its "}" looked to the end.
    const bool ended = by_lines_to == kEnd || literal_to == kEnd || literal_to > text.size();
    *looked_to = ended ? kEnd : std::max(by_lines_to, literal_to - 1);
  }
  return std::move(*by_lines);
}

template ParseResult<TsMap> parse_assignment_map<TsValue>(std::string_view, TsResumeMemo*,
                                                          std::size_t*);
template ParseResult<Json::object_t> parse_assignment_map<Json>(std::string_view, TsResumeMemo*,
                                                                std::size_t*);

// A run of lines reads as the braced object literal or in the line form. The literal learns its
// line ends in one reading of the whole; the line form learns, in one reading of all the lines,
// which counts of leading lines read, and a line feed ends the lines that begin before it.
template <class Value>
std::vector<bool> assignment_map_ends(std::string_view text) {
  TsLineEnds literal;
  (void)parse_braced_at<Value>(text, nullptr, &literal);

  const std::vector<AssignmentLine> lines = assignment_lines(text);
  const std::vector<unsigned char> by_lines = line_form_ends<Value>(lines);
  std::vector<bool> readable = std::move(literal.readable);
  std::size_t feed = 0;
  std::size_t begun = 0;  // the lines that begin before the line feed
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1), ++feed) {
    while (begun < lines.size() &&
           static_cast<std::size_t>(lines[begun].text.data() - text.data()) < at) {
      ++begun;
    }
    readable[feed] = readable[feed] || by_lines[begun] == 1;
  }
  return readable;
}

template std::vector<bool> assignment_map_ends<TsValue>(std::string_view);
template std::vector<bool> assignment_map_ends<Json>(std::string_view);

ParseResult<TsMap> parse_assignment_lines(std::string_view text, TsResumeMemo* memo) {
  return read_assignment_lines<TsValue>(text, memo);
}

ParseResult<TsMap> parse_assignment_object(std::string_view text, TsResumeMemo* memo) {
  return parse_assignment_map<TsValue>(text, memo);
}

}  // namespace tolvane::protocol
