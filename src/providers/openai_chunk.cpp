#include "providers/openai_chunk.h"

#include <utility>

#include "json/access.h"
#include "json/cursor.h"
#include "json/depth.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::providers {
namespace {

using json::member;
using json::string_member;

using session::FinishReason;
using namespace std::string_view_literals;

// A non-negative integer, reduced to its low 32 bits.
std::optional<std::uint32_t> low_32_bits(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint32_t count(const Json* object, std::string_view key) {
  if (object == nullptr) return 0;
  return low_32_bits(member(*object, key)).value_or(0);
}

FinishReason finish_reason(const std::string& text) {
  if (text == "stop") return {FinishReason::Kind::Stop, {}};
  if (text == "length") return {FinishReason::Kind::Length, {}};
  if (text == "tool_calls") return {FinishReason::Kind::ToolCalls, {}};
  if (text == "content_filter") return {FinishReason::Kind::ContentFilter, {}};
  return FinishReason::Other(text);
}

// The delta's texts are taken out of it: one delta can carry a whole argument text of megabytes.
void apply_tool_call_delta(Json& delta, ToolCallMap& calls) {
  const std::uint32_t index = low_32_bits(member(delta, "index")).value_or(0);
  PartialToolCall& call = calls[index];
  if (std::string* id = string_member(delta, "id")) call.id = std::move(*id);
  if (Json* function = member(delta, "function")) {
    if (std::string* name = string_member(*function, "name")) call.name = std::move(*name);
    if (std::string* arguments = string_member(*function, "arguments")) {
      if (call.arguments.empty()) {
        call.arguments = std::move(*arguments);
      } else {
        call.arguments += *arguments;
      }
    }
  }
}

// Arguments nested deeper than the session document can keep and read back are left raw, as
// arguments that are no JSON are. `value` is the reading of `text`.
Json parsed_arguments(std::string text, std::optional<Json> value) {
  if (value && json::nesting_depth(*value) <= json::kMaxModelValueNesting) return std::move(*value);
  if (text.empty()) return Json::object();
  Json raw = Json::object();
  raw["_raw_arguments"] = std::move(text);
  return raw;
}

// The first choice's events from its used members, whose texts they take; `tool_calls` is an
// array when not null. A refusal is the model's answer in its own words and reads as answer
// text: dropped, the turn would look empty, be asked again and end in a placeholder.
void first_choice_events(std::string* content, std::string* refusal, Json* tool_calls,
                         const std::string* reason, ToolCallMap& calls,
                         std::vector<DriverEvent>& events) {
  if (content != nullptr) events.push_back({DriverEvent::Text{std::move(*content)}});
  if (refusal != nullptr) events.push_back({DriverEvent::Text{std::move(*refusal)}});
  if (tool_calls != nullptr) {
    for (Json& element : *tool_calls) apply_tool_call_delta(element, calls);
  }
  if (reason != nullptr) {
    events.push_back({DriverEvent::Finish{finish_reason(*reason)}});
    if (*reason == "tool_calls") drain_tool_calls(calls, events, false);
  }
}

void choice_events(Json& choice, ToolCallMap& calls, std::vector<DriverEvent>& events) {
  std::string* content = nullptr;
  std::string* refusal = nullptr;
  Json* tool_calls = nullptr;
  if (Json* delta = member(choice, "delta")) {
    content = string_member(*delta, "content");
    refusal = string_member(*delta, "refusal");
    tool_calls = member(*delta, "tool_calls");
    if (tool_calls != nullptr && !tool_calls->is_array()) tool_calls = nullptr;
  }
  first_choice_events(content, refusal, tool_calls, string_member(choice, "finish_reason"), calls,
                      events);
}

// "usage": null reports nothing. A stream that asks for usage carries the member on every chunk,
// null until the counts come (OpenAI, LitServe); read as counts of 0, it would put an event
// behind every piece of text, so that a reader that fell behind could not take its backlog as
// one piece, and a null after the counts would set them back to 0.
//
// The usage event is built in its place in the list. Moved in from a temporary event, GCC 12
// (-O2) warns that the Done alternative's optional finish reason "may be used uninitialized":
// the variant's move reads that member only when it holds a Done, which this event never does.
void push_usage(const Json& usage, std::vector<DriverEvent>& events) {
  if (usage.is_null()) return;
  events.emplace_back().value.emplace<DriverEvent::Usage>(openai_usage(usage));
}

std::string stream_error_text(const Json& error) {
  const Json* message = member(error, "message");
  return "OpenAI streaming error: " + json::compact(message != nullptr ? *message : error);
}

// ---- reading the used members from the text ------------------------------------------------

// Skipping a value checks its grammar only and does not count its depth, while the full reader
// refuses numbers beyond a double, lone surrogate escapes and nesting past the limit. A skipped
// value that might hold any of these sends the line to the full reader; `depth` counts the
// containers around the value.
bool skip_checked(json::Cursor& cursor, std::string_view text, int depth) {
  const std::size_t start = cursor.offset();
  if (!cursor.skip_value()) return false;
  const std::string_view skipped = text.substr(start, cursor.offset() - start);
  // Well short of the limit, so that no count here needs to be exact.
  constexpr int kMaxDepth = json::Cursor::kDepthLimit - 16;
  constexpr std::size_t kMaxDigits = 300;  // shorter integer parts fit a double
  int nesting = depth;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    const char c = skipped[i];
    if (c >= '0' && c <= '9') {
      if (++digits >= kMaxDigits) return false;
      continue;
    }
    digits = 0;
    switch (c) {
      case '[':
      case '{':
        if (++nesting >= kMaxDepth) return false;
        break;
      case ']':
      case '}': --nesting; break;
      case 'e':
      case 'E':
        // An exponent (the letters of true and false follow no digit or point).
        if (i > 0 && ((skipped[i - 1] >= '0' && skipped[i - 1] <= '9') || skipped[i - 1] == '.')) {
          return false;
        }
        break;
      case '"':
        // The grammar is checked already: a string ends at the first unescaped quote.
        for (++i; skipped[i] != '"'; ++i) {
          if (skipped[i] != '\\') continue;
          ++i;
          // \uD800 to \uDFFF are the surrogates; any \uD... goes to the full reader.
          if (skipped[i] == 'u' && (skipped[i + 1] == 'd' || skipped[i + 1] == 'D')) return false;
        }
        break;
      default: break;
    }
  }
  return true;
}

// Reads a string member, or checks and skips a value of any other kind.
bool read_string_or_skip(json::Cursor& cursor, std::string_view text, int depth,
                         std::optional<std::string>& out) {
  if (cursor.peek() != '"') return skip_checked(cursor, text, depth);
  auto value = cursor.read_string("a string");
  if (!value) return false;
  out = std::move(*value);
  return true;
}

bool read_json(json::Cursor& cursor, std::optional<Json>& out) {
  auto value = cursor.read_value();
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// The members of the first choice's "delta" object (the cursor is inside it).
bool read_delta(json::Cursor& cursor, std::string_view text, ChunkParts& parts) {
  constexpr int kDepth = 4;  // chunk, choices, choice, delta
  bool first = true;
  bool seen_content = false;
  bool seen_refusal = false;
  bool seen_tool_calls = false;
  std::string key;
  while (true) {
    auto more = cursor.next_key_into(first, key);
    if (!more) return false;
    if (!*more) break;
    if (key == "content"sv) {
      if (std::exchange(seen_content, true)) return false;
      if (!read_string_or_skip(cursor, text, kDepth, parts.content)) return false;
    } else if (key == "refusal"sv) {
      if (std::exchange(seen_refusal, true)) return false;
      if (!read_string_or_skip(cursor, text, kDepth, parts.refusal)) return false;
    } else if (key == "tool_calls"sv) {
      if (std::exchange(seen_tool_calls, true)) return false;
      if (!read_json(cursor, parts.tool_calls)) return false;
      if (!parts.tool_calls->is_array()) parts.tool_calls.reset();
    } else if (!skip_checked(cursor, text, kDepth)) {
      return false;
    }
  }
  return cursor.leave_object().has_value();
}

// The members of the first choice (the cursor is inside it).
bool read_choice(json::Cursor& cursor, std::string_view text, ChunkParts& parts) {
  constexpr int kDepth = 3;  // chunk, choices, choice
  bool first = true;
  bool seen_delta = false;
  bool seen_reason = false;
  std::string key;
  while (true) {
    auto more = cursor.next_key_into(first, key);
    if (!more) return false;
    if (!*more) break;
    if (key == "delta"sv) {
      if (std::exchange(seen_delta, true)) return false;
      if (cursor.peek() != '{') {
        if (!skip_checked(cursor, text, kDepth)) return false;
        continue;
      }
      if (!cursor.enter() || !read_delta(cursor, text, parts)) return false;
    } else if (key == "finish_reason"sv) {
      if (std::exchange(seen_reason, true)) return false;
      if (!read_string_or_skip(cursor, text, kDepth, parts.finish_reason)) return false;
    } else if (!skip_checked(cursor, text, kDepth)) {
      return false;
    }
  }
  return cursor.leave_object().has_value();
}

// The "choices" array (the cursor is inside it): the first element's members, the rest skipped.
bool read_choices(json::Cursor& cursor, std::string_view text, ChunkParts& parts) {
  constexpr int kDepth = 2;  // chunk, choices
  bool first = true;
  bool at_first_element = true;
  while (true) {
    auto more = cursor.next_element(first);
    if (!more) return false;
    if (!*more) break;
    if (std::exchange(at_first_element, false) && cursor.peek() == '{') {
      if (!cursor.enter() || !read_choice(cursor, text, parts)) return false;
    } else if (!skip_checked(cursor, text, kDepth)) {
      return false;
    }
  }
  return cursor.leave_array().has_value();
}

bool read_chunk(json::Cursor& cursor, std::string_view text, ChunkParts& parts) {
  constexpr int kDepth = 1;  // chunk
  if (cursor.peek() != '{' || !cursor.enter()) return false;
  bool first = true;
  bool seen_choices = false;
  std::string key;
  while (true) {
    auto more = cursor.next_key_into(first, key);
    if (!more) return false;
    if (!*more) break;
    if (key == "choices"sv) {
      if (std::exchange(seen_choices, true)) return false;
      if (cursor.peek() != '[') {
        if (!skip_checked(cursor, text, kDepth)) return false;
        continue;
      }
      if (!cursor.enter() || !read_choices(cursor, text, parts)) return false;
    } else if (key == "usage"sv) {
      if (parts.usage || !read_json(cursor, parts.usage)) return false;
    } else if (key == "error"sv) {
      if (parts.error || !read_json(cursor, parts.error)) return false;
    } else if (!skip_checked(cursor, text, kDepth)) {
      return false;
    }
  }
  return cursor.leave_object() && cursor.finish();
}

}  // namespace

void drain_tool_calls(ToolCallMap& calls, std::vector<DriverEvent>& events, bool drop_unfinished) {
  for (auto& [index, call] : calls) {
    if (!call.id || !call.name) continue;
    std::optional<Json> value;
    if (auto parsed = json::parse(call.arguments)) value = std::move(*parsed);
    if (drop_unfinished && !(value && value->is_object())) continue;
    events.push_back({DriverEvent::ToolCall{
        std::move(*call.name), std::move(call.id),
        parsed_arguments(std::move(call.arguments), std::move(value))}});
  }
  calls.clear();
}

session::TokenUsage openai_usage(const Json& usage) {
  // The prompt-side details: "prompt_tokens_details" when the key is there (even when null),
  // else the "input_tokens_details" some compatible services send.
  const Json* prompt_details = usage.is_object() && usage.contains("prompt_tokens_details")
                                   ? member(usage, "prompt_tokens_details")
                                   : member(usage, "input_tokens_details");
  if (prompt_details != nullptr && !prompt_details->is_object()) prompt_details = nullptr;
  const Json* completion_details = member(usage, "completion_tokens_details");
  const bool reasoning_in_completion = completion_details != nullptr &&
                                       completion_details->is_object() &&
                                       completion_details->contains("reasoning_tokens");

  session::TokenUsage out;
  out.prompt_tokens = count(&usage, "prompt_tokens");
  out.completion_tokens = count(&usage, "completion_tokens");
  out.total_tokens = count(&usage, "total_tokens");
  out.cached_tokens = count(prompt_details, "cached_tokens");
  out.reasoning_tokens = reasoning_in_completion ? count(completion_details, "reasoning_tokens")
                                                 : count(prompt_details, "reasoning_tokens");
  return out;
}

std::optional<std::string> openai_stream_error(const Json& chunk) {
  const Json* error = member(chunk, "error");
  // Some compatible servers send "error": null beside a normal chunk; that reports nothing.
  if (error == nullptr || error->is_null()) return std::nullopt;
  return stream_error_text(*error);
}

std::optional<std::string> openai_stream_error(const ChunkParts& parts) {
  if (!parts.error || parts.error->is_null()) return std::nullopt;
  return stream_error_text(*parts.error);
}

std::optional<ChunkParts> read_chunk_parts(std::string_view text) {
  json::Cursor cursor(text);
  ChunkParts parts;
  if (!read_chunk(cursor, text, parts)) return std::nullopt;
  return parts;
}

void openai_chunk_events(ChunkParts& parts, ToolCallMap& calls, std::vector<DriverEvent>& events) {
  // The texts go first, so they can be moved rather than copied.
  if (parts.content) events.push_back({DriverEvent::Text{std::move(*parts.content)}});
  if (parts.refusal) events.push_back({DriverEvent::Text{std::move(*parts.refusal)}});
  first_choice_events(nullptr, nullptr, parts.tool_calls ? &*parts.tool_calls : nullptr,
                      parts.finish_reason ? &*parts.finish_reason : nullptr, calls, events);
  if (parts.usage) push_usage(*parts.usage, events);
}

void openai_chunk_events(Json&& chunk, ToolCallMap& calls, std::vector<DriverEvent>& events) {
  if (Json* choices = member(chunk, "choices"); choices && choices->is_array() &&
                                                !choices->empty()) {
    choice_events(choices->front(), calls, events);
  }
  if (const Json* usage = member(chunk, "usage")) {
    push_usage(*usage, events);
  }
}

}  // namespace tolvane::providers
