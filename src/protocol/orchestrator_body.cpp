#include "protocol/orchestrator_body.h"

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

// The lengths of the leading runs of lines of `text`, shortest first: the end of each line
// before the last. A final "\n" leaves an empty last line, so the run before it is the text
// without that "\n".
std::vector<std::size_t> leading_runs(std::string_view text) {
  std::vector<std::size_t> ends;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    ends.push_back(at);
  }
  return ends;
}

// The longest leading run of lines of `text` (shorter than the whole) for which `read` gives a
// value. Trying the longest first stops at the run that trying every run in order would keep.
template <class Read>
auto longest_reading_run(std::string_view text, Read read) -> decltype(read(text)) {
  const std::vector<std::size_t> ends = leading_runs(text);
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
    auto result = read(text.substr(0, *end));
    if (result) return result;
  }
  return decltype(read(text)){};
}

Json to_json(const TsValue& value, std::size_t depth);

Json map_to_json(const TsMap& entries, std::size_t depth) {
  Json out = Json::object();
  for (const TsEntry& entry : entries) out[entry.key] = to_json(entry.value, depth + 1);
  return out;
}

Json to_json(const TsValue& value, std::size_t depth) {
  if (depth > kMaxConvertDepth) return nullptr;
  return std::visit(
      [&](const auto& item) -> Json {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          return item;
        } else if constexpr (std::is_same_v<T, double>) {
          return literal_number_json(item);
        } else if constexpr (std::is_same_v<T, TsArray>) {
          Json out = Json::array();
          for (const TsValue& element : item) out.push_back(to_json(element, depth + 1));
          return out;
        } else if constexpr (std::is_same_v<T, TsMap>) {
          return map_to_json(item, depth);
        } else if constexpr (std::is_same_v<T, TsCallBox>) {
          const TsCall* call = item.get();
          if (call == nullptr) return nullptr;
          Json out = Json::object();
          out["__kind"] = "call";
          out["name"] = call->name;
          out["args"] = map_to_json(call->args, depth);
          return out;
        } else {
          return nullptr;
        }
      },
      value.value);
}

// `to_json` taking the texts of `value` rather than copying them.
Json moved_to_json(TsValue&& value, std::size_t depth);

Json moved_map_to_json(TsMap&& entries, std::size_t depth) {
  Json out = Json::object();
  for (TsEntry& entry : entries.take_entries()) {
    out[std::move(entry.key)] = moved_to_json(std::move(entry.value), depth + 1);
  }
  return out;
}

Json moved_to_json(TsValue&& value, std::size_t depth) {
  if (depth > kMaxConvertDepth) return nullptr;
  if (std::string* text = std::get_if<std::string>(&value.value)) return std::move(*text);
  if (const double* number = std::get_if<double>(&value.value)) return literal_number_json(*number);
  if (TsArray* items = std::get_if<TsArray>(&value.value)) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(items->size());
    for (TsValue& element : *items) {
      elements.push_back(moved_to_json(std::move(element), depth + 1));
    }
    return out;
  }
  if (TsMap* entries = std::get_if<TsMap>(&value.value)) {
    return moved_map_to_json(std::move(*entries), depth);
  }
  return to_json(value, depth);
}

}  // namespace

namespace {

// The readers below for literal values and for JSON alike.
template <class Value>
ParseResult<Value> read_body(std::string_view text, TsResumeMemo* memo) {
  using Build = TsBuilder<Value>;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return Build::map({});
  if (trimmed.starts_with('{')) return parse_literal_at<Value>(trimmed, 0, memo);
  auto entries = parse_assignment_map<Value>(trimmed, memo);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return Build::map(std::move(*entries));
}

template <class Value>
auto read_entries(std::string_view text, TsResumeMemo* memo)
    -> std::optional<typename TsBuilder<Value>::Map> {
  using Build = TsBuilder<Value>;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return typename Build::Map();
  if (trimmed.starts_with('{')) {
    // A text that begins with "{" reads as an object or not at all, never as a call.
    ParseResult<Value> value = parse_literal_at<Value>(trimmed, 0, memo);
    if (!value) return std::nullopt;
    if (auto* entries = Build::as_map(*value)) return std::move(*entries);
    return std::nullopt;
  }
  auto entries = parse_assignment_map<Value>(trimmed, memo);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

template <class Value>
auto read_entries_lenient(std::string_view text, TsResumeMemo* memo)
    -> std::optional<typename TsBuilder<Value>::Map> {
  if (auto whole = read_entries<Value>(text, memo)) return whole;
  return longest_reading_run(
      text, [memo](std::string_view run) { return read_entries<Value>(run, memo); });
}

template <class Value>
ParseResult<Value> read_body_lenient(std::string_view text, TsResumeMemo* memo) {
  ParseResult<Value> whole = read_body<Value>(text, memo);
  if (whole) return whole;
  std::optional<Value> run = longest_reading_run(text, [memo](std::string_view lines) {
    ParseResult<Value> value = read_body<Value>(lines, memo);
    return value ? std::optional<Value>(std::move(*value)) : std::nullopt;
  });
  if (run) return std::move(*run);
  return whole;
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

Json ts_value_to_json(const TsValue& value) { return to_json(value, 0); }
Json ts_value_to_json(TsValue&& value) { return moved_to_json(std::move(value), 0); }

Json entries_to_object(const TsMap& entries) { return map_to_json(entries, 0); }
Json entries_to_object(TsMap&& entries) { return moved_map_to_json(std::move(entries), 0); }

}  // namespace tolvane::protocol
