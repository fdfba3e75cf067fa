#include "protocol/orchestrator_markup.h"

#include <algorithm>
#include <array>

#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

// Tested in this order: where one prefix begins another, the longer comes first.
constexpr std::array<std::string_view, 27> kTagPrefixes = {
    "[/render_component", "[render_component", "[/response_text", "[response_text",
    "[/workflow_call",    "[workflow_call",    "[/helper_call",   "[helper_call",
    "[/component",        "[component",        "[/tool_call",     "[tool_call",
    "[/workflow",         "[workflow",         "[/response",      "[/helper",
    "[helper",            "[/schema",          "[schema",         "[/result",
    "[result",            "[/custom",          "[custom",         "[/error",
    "[error",             "[/tool",            "[tool",
};

// The whole tags; those that carry a name are written with an empty one.
constexpr std::array<std::string_view, 20> kProtocolTags = {
    "[response_text]", "[/response_text]", "[tool_call:]",        "[/tool_call]",
    "[workflow_call:]", "[/workflow_call]", "[helper_call:]",      "[/helper]",
    "[component:]",     "[/component]",     "[render_component]", "[/render_component]",
    "[schema:]",        "[/schema]",        "[custom:]",          "[/custom]",
    "[result]",         "[/result]",        "[error]",            "[/error]",
};

bool is_tag_delimiter(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':' || c == ']';
}

std::string_view prefix_at(std::string_view rest) {
  // Most brackets of prose begin no tag, and the letter after the "[" (or after "[/") rules
  // out nearly all of them.
  const std::size_t first = rest.size() > 1 && rest[1] == '/' ? 2 : 1;
  if (rest.size() <= first) return {};
  switch (rest[first]) {
    case 'c': case 'e': case 'h': case 'r': case 's': case 't': case 'w': break;
    default: return {};
  }
  for (std::string_view prefix : kTagPrefixes) {
    if (rest.starts_with(prefix)) return prefix;
  }
  return {};
}

// Past the rest of a tag that begins at `from`: through its "]" or line break, or up to a "[".
std::size_t skip_tag_rest(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ']' || c == '\n' || c == '\r') return i + 1;
    if (c == '[') return i;
    ++i;
  }
  return i;
}

// The members every partial event begins with.
void mark_partial(Json& payload, std::string_view mode, std::uint64_t segment) {
  payload["partial"] = true;
  payload["complete"] = false;
  payload["mode"] = mode;
  payload["segment"] = segment;
}

}  // namespace

std::string strip_protocol_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Only a "[" can begin a tag; everything before the next one is copied whole.
    const std::size_t bracket = text.find('[', pos);
    const std::size_t plain_end = bracket == std::string_view::npos ? text.size() : bracket;
    out.append(text.substr(pos, plain_end - pos));
    pos = plain_end;
    if (pos == text.size()) break;
    const std::string_view prefix = prefix_at(text.substr(pos));
    if (prefix.empty()) {
      out.push_back('[');
      ++pos;
      continue;
    }
    pos += prefix.size();
    if (pos < text.size() && is_tag_delimiter(text[pos])) pos = skip_tag_rest(text, pos);
  }
  return out;
}

std::string strip_protocol_tags(std::string&& text) {
  if (text.find('[') == std::string::npos) return std::move(text);
  return strip_protocol_tags(std::string_view(text));
}

bool is_tag_or_tag_prefix(std::string_view text) {
  // Every tag begins with "[", and response text seldom does.
  if (!text.starts_with('[')) return text.empty();
  const auto text_begins_with = [&](std::string_view tag) { return text.starts_with(tag); };
  return is_tag_prefix(text) || std::ranges::any_of(kProtocolTags, text_begins_with);
}

bool is_tag_prefix(std::string_view text) {
  const auto begins_with_text = [&](std::string_view tag) { return tag.starts_with(text); };
  return text.starts_with('[') && std::ranges::any_of(kProtocolTags, begins_with_text);
}

Json wrap_partial_structured(Json value, std::string_view body, std::uint64_t segment) {
  if (!value.is_object()) {
    Json wrapped = Json::object();
    wrapped["value"] = std::move(value);
    value = std::move(wrapped);
  }
  mark_partial(value, "structured", segment);
  value["raw"] = std::string(body);
  return value;
}

Json partial_response_text(std::string text, std::uint64_t segment) {
  Json payload = Json::object();
  mark_partial(payload, "text", segment);
  payload["text"] = text;
  payload["raw"] = std::move(text);
  return payload;
}

Json attach_raw_text(Json value, std::string&& raw, bool final) {
  if (!final || !value.is_object() || text::trim(raw).size() != raw.size()) {
    return attach_raw_text(std::move(value), std::string_view(raw), final);
  }
  if (!raw.empty()) value["_raw"] = std::move(raw);
  return value;
}

Json attach_raw_text(Json value, std::string_view raw, bool final) {
  if (!final || !value.is_object()) return value;
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return value;
  value["_raw"] = std::string(trimmed);
  return value;
}

}  // namespace tolvane::protocol
