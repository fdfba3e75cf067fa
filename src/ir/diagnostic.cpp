#include "ir/diagnostic.h"

#include <string_view>
#include <tuple>
#include <vector>

#include "json/write.h"
#include "text/debug_quote.h"

namespace tolvane::ir {
namespace {

// A tree read from IR text is as shallow as the JSON it came from, but one built in memory can
// be as deep as it likes: like the evaluator, the text follows nodes and values only so deep and
// writes what lies deeper as the evaluator's message.
constexpr std::string_view kTooDeep = "<Expression nesting is deeper than 256 levels>";
static_assert(kMaxDebugNesting == 256, "keep the text in step with the limit");

// The text being written and how deeply the node or value being written is nested.
struct Sink {
  std::string& text;
  std::size_t depth = 0;

  Sink& operator+=(std::string_view more) {
    text += more;
    return *this;
  }
  Sink& operator+=(char more) {
    text += more;
    return *this;
  }
};

// Runs `write` one level deeper, or writes the cut-off text when that level is too deep.
template <class Write>
void nested(Sink& sink, Write&& write) {
  if (sink.depth >= kMaxDebugNesting) {
    sink += kTooDeep;
    return;
  }
  ++sink.depth;
  write();
  --sink.depth;
}

void append_text(Sink& sink, std::string_view text) { sink += text::debug_quote(text); }

void append_json(Sink& sink, const Json& value);

template <class List, class Item>
void append_list(Sink& sink, const List& items, Item&& append_item) {
  sink += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) sink += ", ";
    first = false;
    append_item(item);
  }
  sink += ']';
}

void append_json_at(Sink& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: sink += "Null"; return;
    case Json::value_t::boolean: sink += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      sink += "Number(";
      json::write_compact(sink.text, value);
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

void append_json(Sink& sink, const Json& value) {
  if (!value.is_structured()) return append_json_at(sink, value);
  nested(sink, [&] { append_json_at(sink, value); });
}

template <class Record>
void append_record(Sink& sink, const Record& record);

void append_node(Sink& sink, const ExpressionIR& node) {
  nested(sink, [&] {
    std::visit([&](const auto& record) { append_record(sink, record); }, node.node);
  });
}

void append_pair(Sink& sink, const ExamplePairIR& pair) {
  nested(sink, [&] { append_record(sink, pair); });
}

void append_json_value(Sink& sink, const Json& value) {
  sink += "JsonValue(";
  append_json(sink, value);
  sink += ')';
}

// One field's value, by its type.
void append_value(Sink& sink, const std::string& text) { append_text(sink, text); }
void append_value(Sink& sink, const Json& value) { append_json_value(sink, value); }
void append_value(Sink& sink, const ExpressionIR& node) { append_node(sink, node); }
void append_value(Sink& sink, const Box<ExpressionIR>& node) { append_node(sink, *node); }
void append_value(Sink& sink, const ExamplePairIR& pair) { append_pair(sink, pair); }

template <class T>
void append_value(Sink& sink, const std::vector<T>& items) {
  append_list(sink, items, [&](const T& item) { append_value(sink, item); });
}

void append_value(Sink& sink, const Map<ExpressionIR>& entries) {
  sink += '{';
  bool first = true;
  for (const auto& [key, node] : entries) {
    if (!first) sink += ", ";
    first = false;
    append_text(sink, key);
    sink += ": ";
    append_node(sink, node);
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
void append_record(Sink& sink, const Record& record) {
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
  Sink out{sink};
  append_node(out, node);
}

void debug_fmt(const ExamplePairIR& pair, std::string& sink) {
  Sink out{sink};
  append_pair(out, pair);
}

void debug_fmt_json_value(const Json& value, std::string& sink) {
  Sink out{sink};
  append_json_value(out, value);
}

std::string debug_text(const ExpressionIR& node) {
  std::string text;
  debug_fmt(node, text);
  return text;
}

}  // namespace tolvane::ir
