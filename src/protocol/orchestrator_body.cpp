#include "protocol/orchestrator_body.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/assignment_lines.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

// Parsed values nest at most kMaxBodyNesting deep; the guard only keeps a value built some other
// way from taking the stack with it.
constexpr std::size_t kMaxConvertDepth = 2 * kMaxBodyNesting;

// For each line feed of a trimmed body, whether the body before it reads: as a literal when it
// begins with "{", else as an object in the line form or as an object literal.
template <class Value>
std::vector<bool> body_ends(std::string_view trimmed) {
  if (!trimmed.starts_with('{')) return assignment_map_ends<Value>(trimmed);
  TsLineEnds ends;
  (void)parse_literal_at<Value>(trimmed, 0, nullptr, &ends);
  return std::move(ends.readable);
}

// The longest leading run of lines of `text` (shorter than the whole, which does not read) for
// which `read` gives a value, with a bounded number of readings whatever the text: first the run
// before the last line feed, the one a body streamed up to a line cut short gives; then the
// longest of the runs that one reading of the whole finds readable. Runs that end in the blank
// after the body read as the whole does; runs within the blank before it, as an empty body.
template <class Value, class Read>
auto longest_reading_run(std::string_view text, Read read) -> decltype(read(text)) {
  using Result = decltype(read(text));
  const std::string_view trimmed = text::trim(text);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::size_t end = begin + trimmed.size();
  std::vector<std::size_t> inner;  // the line feeds within the body, where runs may end
  std::optional<std::size_t> blank;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos && at < end;
       at = text.find('\n', at + 1)) {
    if (at < begin) {
      blank = at;
    } else {
      inner.push_back(at);
    }
  }
  if (!inner.empty()) {
    if (Result longest = read(text.substr(0, inner.back()))) return longest;
    const std::vector<bool> readable = body_ends<Value>(trimmed);
    for (std::size_t i = inner.size() - 1; i-- > 0;) {
      if (!readable[i]) continue;
      if (Result run = read(text.substr(0, inner[i]))) return run;
    }
  }
  if (blank) return read(text.substr(0, *blank));
  return Result{};
}

Json::object_t map_to_json(TsMap&& entries, std::size_t depth);

// The JSON of `value`, taking its texts rather than copying them.
Json to_json(TsValue&& value, std::size_t depth) {
  using Build = TsBuilder<Json>;
  if (depth > kMaxConvertDepth) return nullptr;
  return std::visit(
      [&](auto& item) -> Json {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          return std::move(item);
        } else if constexpr (std::is_same_v<T, double>) {
          return literal_number_json(item);
        } else if constexpr (std::is_same_v<T, TsArray>) {
          Json::array_t elements;
          elements.reserve(item.size());
          for (TsValue& element : item) elements.push_back(to_json(std::move(element), depth + 1));
          return Build::array(std::move(elements));
        } else if constexpr (std::is_same_v<T, TsMap>) {
          return Build::map(map_to_json(std::move(item), depth));
        } else if constexpr (std::is_same_v<T, TsCallBox>) {
          const TsCall* call = item.get();  // the box lends its call only to be read
          if (call == nullptr) return nullptr;
          return Build::call(call->name, map_to_json(TsMap(call->args), depth));
        } else {
          return nullptr;
        }
      },
      value.value);
}

Json::object_t map_to_json(TsMap&& entries, std::size_t depth) {
  Json::object_t out;
  for (TsEntry& entry : entries.take_entries()) {
    TsBuilder<Json>::insert(out, std::move(entry.key), to_json(std::move(entry.value), depth + 1));
  }
  return out;
}

// How many bytes past where a failed reading looked the text must run on, to a line feed, for
// the failure to be settled: the tokenizer's look ahead, with room to spare.
constexpr std::size_t kLookAhead = 8;

// The line form of a trimmed body, read as `parse_assignment_map` reads it. With `settled`, a
// reading that fails learns the end of `text` (the body before trimming) up to the line feed
// after which no appended text changes the failure, or npos.
template <class Value>
auto read_line_form(std::string_view text, std::string_view trimmed, TsResumeMemo* memo,
                    std::size_t* settled) -> ParseResult<typename TsBuilder<Value>::Map> {
  std::size_t looked_to = std::string_view::npos;
  auto entries = parse_assignment_map<Value>(trimmed, memo, settled ? &looked_to : nullptr);
  if (!entries && settled != nullptr && looked_to != std::string_view::npos) {
    const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
    const std::size_t feed = text.find('\n', begin + looked_to + kLookAhead);
    if (feed != std::string_view::npos) *settled = feed + 1;
  }
  return entries;
}

// The readers below for literal values and for JSON alike.
template <class Value>
ParseResult<Value> read_body(std::string_view text, TsResumeMemo* memo,
                             std::size_t* settled = nullptr) {
  using Build = TsBuilder<Value>;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return Build::map({});
  if (trimmed.starts_with('{')) return parse_literal_at<Value>(trimmed, 0, memo);
  auto entries = read_line_form<Value>(text, trimmed, memo, settled);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return Build::map(std::move(*entries));
}

template <class Value>
auto read_entries(std::string_view text, TsResumeMemo* memo, std::size_t* settled = nullptr)
    -> std::optional<typename TsBuilder<Value>::Map> {
  ParseResult<Value> body = read_body<Value>(text, memo, settled);
  if (!body) return std::nullopt;
  // A text that begins with "{" reads as an object or not at all, never as a call.
  if (auto* entries = TsBuilder<Value>::as_map(*body)) return std::move(*entries);
  return std::nullopt;
}

// A lenient reading whose whole text failed at a line that no appended text changes: every
// text with the same beginning up to a line feed after that line has the same runs of lines
// that read (a run past that line holds the failure), so it gives the same. A streamed body
// that stopped reading is then read once, not again at every chunk.
template <class Outcome, class Read>
Outcome settled_lenient(std::string_view text, TsResumeMemo* memo, Read read) {
  if (memo != nullptr) {
    if (const Outcome* known = memo->settled<Outcome>(text)) return *known;
  }
  std::size_t settled = std::string_view::npos;
  Outcome outcome = read(memo != nullptr ? &settled : nullptr);
  if (settled != std::string_view::npos) {
    memo->settle(std::string(text.substr(0, settled)), TsResumeMemo::Settled(outcome));
  }
  return outcome;
}

template <class Value>
auto read_entries_lenient(std::string_view text, TsResumeMemo* memo)
    -> std::optional<typename TsBuilder<Value>::Map> {
  using Outcome = std::optional<typename TsBuilder<Value>::Map>;
  return settled_lenient<Outcome>(text, memo, [&](std::size_t* settled) -> Outcome {
    if (auto whole = read_entries<Value>(text, memo, settled)) return whole;
    return longest_reading_run<Value>(
        text, [memo](std::string_view run) { return read_entries<Value>(run, memo); });
  });
}

template <class Value>
ParseResult<Value> read_body_lenient(std::string_view text, TsResumeMemo* memo) {
  return settled_lenient<ParseResult<Value>>(
      text, memo, [&](std::size_t* settled) -> ParseResult<Value> {
        ParseResult<Value> whole = read_body<Value>(text, memo, settled);
        if (whole) return whole;
        std::optional<Value> run =
            longest_reading_run<Value>(text, [memo](std::string_view lines) {
              ParseResult<Value> value = read_body<Value>(lines, memo);
              return value ? std::optional<Value>(std::move(*value)) : std::nullopt;
            });
        if (run) return std::move(*run);
        return whole;
      });
}

}  // namespace

ParseResult<TsValue> parse_block_body(std::string_view text, TsResumeMemo* memo) {
  return read_body<TsValue>(text, memo);
}

std::optional<TsMap> parse_block_entries(std::string_view text, TsResumeMemo* memo) {
  return read_entries<TsValue>(text, memo);
}

std::optional<TsMap> parse_block_entries_lenient(std::string_view text, TsResumeMemo* memo) {
  return read_entries_lenient<TsValue>(text, memo);
}

ParseResult<TsValue> parse_block_body_lenient(std::string_view text, TsResumeMemo* memo) {
  return read_body_lenient<TsValue>(text, memo);
}

std::optional<Json> parse_block_object_lenient(std::string_view text, TsResumeMemo* memo) {
  std::optional<Json::object_t> entries = read_entries_lenient<Json>(text, memo);
  if (!entries) return std::nullopt;
  return TsBuilder<Json>::map(std::move(*entries));
}

ParseResult<Json> parse_block_json_lenient(std::string_view text, TsResumeMemo* memo) {
  return read_body_lenient<Json>(text, memo);
}

Json ts_value_to_json(const TsValue& value) { return to_json(TsValue(value), 0); }
Json ts_value_to_json(TsValue&& value) { return to_json(std::move(value), 0); }

Json entries_to_object(const TsMap& entries) { return entries_to_object(TsMap(entries)); }
Json entries_to_object(TsMap&& entries) {
  return TsBuilder<Json>::map(map_to_json(std::move(entries), 0));
}

}  // namespace tolvane::protocol
