/*
 * Renders a JSON value as the literal text the protocol shows. append_value walks the value,
 * unwraps at most one wrapper at each level and picks the output by type. Strings are quoted,
 * arrays are bracketed and objects go to append_object, which calls append_value again for each
 * member. Numbers go to the compact JSON writer. Both public functions start the walk at depth 0
 * and write into one growing string.
 */
#include "engine/prompt/value_text.h"

#include <algorithm>
#include <vector>

#include "json/write.h"

namespace tolvane::engine {
namespace {

// Only a string "type" among the three kinds makes a wrapper, so {"type": 1, "value": 2} renders
// as an object with both members.
bool is_wrapper_kind(const Json& type) {
  if (!type.is_string()) return false;
  const std::string& kind = type.get_ref<const std::string&>();
  return kind == "array" || kind == "object" || kind == "literal";
}

// The value a wrapper object stands for, or the value itself. One unwrapping only: a wrapper
// inside the unwrapped value is rendered as the object it is, its members unwrapped in turn.
const Json& unwrapped(const Json& value) {
  if (!value.is_object()) return value;
  const auto type = value.find("type");
  if (type == value.end() || !is_wrapper_kind(*type)) return value;
  const auto inner = value.find("value");
  // A wrapper without "value" renders as the object it is: {"type": "array"} gives `{ type:
  // "array" }`.
  return inner == value.end() ? value : *inner;
}

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    // For example, say "hi" becomes "say \"hi\"".
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void append_value(std::string& out, const Json& wrapped, std::size_t depth);

void append_object(std::string& out, const Json& object, std::size_t depth) {
  // These pointers refer to the object's own keys and are valid only while the object is
  // unchanged. Sorting by std::string order puts "B" before "a". An object whose every key starts
  // with "__" renders as "{  }".
  std::vector<const std::string*> keys;
  keys.reserve(object.size());
  for (const auto& entry : object.items()) {
    if (!entry.key().starts_with("__")) keys.push_back(&entry.key());
  }
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  out += "{ ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += *keys[i];
    out += ": ";
    // The object case of append_value passes its depth through unchanged, so one object level
    // costs one step of depth, as one array level does.
    append_value(out, object.find(*keys[i]).value(), depth + 1);
  }
  out += " }";
}

void append_value(std::string& out, const Json& wrapped, std::size_t depth) {
  // The limit is checked before unwrapping, so a wrapper adds no depth. Any value reached at depth
  // 128 prints "null", even a plain number.
  if (depth >= kMaxValueTextDepth) {
    out += "null";
    return;
  }
  const Json& value = unwrapped(wrapped);
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        append_value(out, value[i], depth + 1);
      }
      out += ']';
      return;
    case Json::value_t::object:
      append_object(out, value, depth);
      return;
    default:  // numbers (and binary values, which the IR never holds) as the JSON writer writes them
      json::write_compact(out, value);
      return;
  }
}

}  // namespace

std::string render_type_text(const Json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

// For example, value_line("city", "Oslo") gives `city: "Oslo"`.
std::string value_line(std::string_view name, const Json& value) {
  std::string line = std::string(name) + ": ";
  append_value(line, value, 0);
  return line;
}

}  // namespace tolvane::engine
