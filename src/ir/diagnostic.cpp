#include "ir/diagnostic.h"

#include <string_view>
#include <tuple>
#include <vector>

#include "json/write.h"
#include "text/debug_quote.h"

// The depth of what is rendered here is bounded by the readers that built it: a tree and its raw
// values are at most as deep as the JSON they were read from, and that is depth-limited.

namespace tolvane::ir {
namespace {

void append_text(std::string& sink, std::string_view text) { sink += text::debug_quote(text); }

void append_json(std::string& sink, const Json& value);

template <class List, class Item>
void append_list(std::string& sink, const List& items, Item&& append_item) {
  sink += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) sink += ", ";
    first = false;
    append_item(item);
  }
  sink += ']';
}

void append_json(std::string& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: sink += "Null"; return;
    case Json::value_t::boolean: sink += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      sink += "Number(";
      json::write_compact(sink, value);
      sink += ')';
      return;
    case Json::value_t::string:
      sink += "String(";
      append_text(sink, value.get_ref<const std::string&>());
      sink += ')';
      return;
    case Json::value_t::array:
      sink += "Array ";
      append_list(sink, value, [&](const Json& item) { append_json(sink, item); });
      return;
    case Json::value_t::object: {
      sink += "Object {";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) sink += ", ";
        first = false;
        append_text(sink, key);
        sink += ": ";
        append_json(sink, member);
      }
      sink += '}';
      return;
    }
    default: sink += "Null"; return;  // binary and discarded values never come from reading
  }
}

// One field's value, by its type.
void append_value(std::string& sink, const std::string& text) { append_text(sink, text); }
void append_value(std::string& sink, const Json& value) { debug_fmt_json_value(value, sink); }
void append_value(std::string& sink, const ExpressionIR& node) { debug_fmt(node, sink); }
void append_value(std::string& sink, const Box<ExpressionIR>& node) { debug_fmt(*node, sink); }
void append_value(std::string& sink, const ExamplePairIR& pair) { debug_fmt(pair, sink); }

template <class T>
void append_value(std::string& sink, const std::vector<T>& items) {
  append_list(sink, items, [&](const T& item) { append_value(sink, item); });
}

void append_value(std::string& sink, const Map<ExpressionIR>& entries) {
  sink += '{';
  bool first = true;
  for (const auto& [key, node] : entries) {
    if (!first) sink += ", ";
    first = false;
    append_text(sink, key);
    sink += ": ";
    debug_fmt(node, sink);
  }
  sink += '}';
}

// The record's name is its variant name, the part of its expecting text after the last "::"
// or blank ("struct variant ExpressionIR::If" gives If, "struct ExamplePairIR" ExamplePairIR).
constexpr std::string_view record_name(std::string_view expecting) {
  return expecting.substr(expecting.find_last_of(": ") + 1);
}

// The field's name is its JSON key, except the else branch, whose key is "else".
constexpr std::string_view field_name(std::string_view key) {
  return key == "else" ? std::string_view("else_block") : key;
}

// Name { field: value, ... }, fields in declaration order.
template <class Record>
void append_record(std::string& sink, const Record& record) {
  sink += record_name(RecordTraits<Record>::expecting);
  sink += " { ";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        ((sink += first ? "" : ", ", first = false, sink += field_name(field.key), sink += ": ",
          append_value(sink, record.*field.member)),
         ...);
      },
      RecordTraits<Record>::fields);
  sink += " }";
}

}  // namespace

void debug_fmt(const ExpressionIR& node, std::string& sink) {
  std::visit([&](const auto& record) { append_record(sink, record); }, node.node);
}

void debug_fmt(const ExamplePairIR& pair, std::string& sink) { append_record(sink, pair); }

void debug_fmt_json_value(const Json& value, std::string& sink) {
  sink += "JsonValue(";
  append_json(sink, value);
  sink += ')';
}

std::string debug_text(const ExpressionIR& node) {
  std::string text;
  debug_fmt(node, text);
  return text;
}

}  // namespace tolvane::ir
