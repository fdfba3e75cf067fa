#pragma once
// Table-driven readers for IR records. Every value kind has one reader with two sources: the IR
// text, through the JSON cursor, and a buffered value (what a tagged record holds before it
// knows its variant, or a parsed value converted for reading). Both produce the same results
// and the same messages; read from text, a message also carries the position where the text
// reader stood when the error reached the enclosing container.
//
// A record declares its fields once, in declaration order:
//
//   template <> struct RecordTraits<ToolIR> {
//     static constexpr std::string_view expecting = "struct ToolIR";
//     static constexpr auto fields = std::tuple{
//         required("name", &ToolIR::name), optional("description", &ToolIR::description), ...};
//   };
//
// A tagged record (selected by a tag key) declares its tags and a function that reads the
// selected variant from the held entries or elements (see TaggedTraits).
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/try.h"
#include "ir/box.h"
#include "ir/map.h"
#include "ir/read_messages.h"
#include "json/buffered.h"
#include "json/cursor.h"
#include "json/describe.h"
#include "json/error.h"
#include "json/value.h"

namespace tolvane::ir {

template <class T>
using Read = json::Expected<T>;

// ---- field declarations --------------------------------------------------------------------

enum class Need {
  Required,   // absent: "missing field"; array too short: "invalid length"
  Optional,   // absent: none; array too short: "invalid length" (the position must be filled)
  Defaulted,  // absent or array too short: the default
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Need need;
  Member (*make_default)() = nullptr;  // for defaulted fields whose default is not Member{}
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Need::Required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, Need::Optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, M (*make)() = nullptr) {
  return {key, member, Need::Defaulted, make};
}

template <class T>
struct RecordTraits;  // expecting, fields

template <class T>
struct TaggedTraits;  // expecting, tag_key, tags, read_variant(index, rest)

template <class T>
concept IsRecord = requires { RecordTraits<T>::fields; };
template <class T>
concept IsTagged = requires { TaggedTraits<T>::tags; };

// ---- value readers -------------------------------------------------------------------------

template <class T>
struct ValueReader;

template <class T>
Read<T> read_text(json::Cursor& cursor) {
  return ValueReader<T>::from_text(cursor);
}
template <class T>
Read<T> read_buffer(json::Buffered&& value) {
  return ValueReader<T>::from_buffer(std::move(value));
}

namespace detail {

inline json::Error eof_value(const json::Cursor& cursor) {
  return cursor.error_at_peek(json::Syntax::EofWhileParsingValue);
}

}  // namespace detail

template <>
struct ValueReader<std::string> {
  static Read<std::string> from_text(json::Cursor& cursor) { return cursor.read_string("a string"); }
  static Read<std::string> from_buffer(json::Buffered&& value) {
    if (value.kind != json::Buffered::Kind::String) {
      return std::unexpected(invalid_type(value, "a string"));
    }
    return std::move(value.string);
  }
};

template <>
struct ValueReader<bool> {
  static Read<bool> from_text(json::Cursor& cursor) { return cursor.read_bool("a boolean"); }
  static Read<bool> from_buffer(json::Buffered&& value) {
    if (value.kind != json::Buffered::Kind::Bool) {
      return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.boolean;
  }
};

// An unsigned 64-bit integer. A negative integer is a wrong value, anything else a wrong type.
template <>
struct ValueReader<std::uint64_t> {
  static constexpr std::string_view kExpecting = "u64";

  static json::Error error_for(const json::Buffered& number) {
    if (number.kind == json::Buffered::Kind::Signed) {
      return {"invalid value: " + json::describe(number) + ", expected " + std::string(kExpecting)};
    }
    return invalid_type(number, kExpecting);
  }
  static Read<std::uint64_t> from_text(json::Cursor& cursor) {
    const std::optional<char> next = cursor.peek();
    if (!next) return std::unexpected(detail::eof_value(cursor));
    if (*next != '-' && (*next < '0' || *next > '9')) {
      return std::unexpected(cursor.invalid_type(kExpecting));
    }
    // A number is read whole before it is judged, so its error stands after it.
    const json::Buffered number = TRY(cursor.read_buffered());
    if (number.kind == json::Buffered::Kind::Unsigned) return number.unsigned_value;
    return std::unexpected(cursor.fix(error_for(number)));
  }
  static Read<std::uint64_t> from_buffer(json::Buffered&& value) {
    if (value.kind == json::Buffered::Kind::Unsigned) return value.unsigned_value;
    return std::unexpected(error_for(value));
  }
};

// A raw JSON value: any value, null included, kept as read.
template <>
struct ValueReader<Json> {
  static Read<Json> from_text(json::Cursor& cursor) { return cursor.read_value(); }
  static Read<Json> from_buffer(json::Buffered&& value) { return value.to_json(); }
};

// The optional kinds: null gives none.
template <class T>
struct ValueReader<std::optional<T>> {
  static Read<std::optional<T>> from_text(json::Cursor& cursor) {
    if (TRY(cursor.read_null())) return std::optional<T>();
    return std::optional<T>(TRY(read_text<T>(cursor)));
  }
  static Read<std::optional<T>> from_buffer(json::Buffered&& value) {
    if (value.kind == json::Buffered::Kind::Null) return std::optional<T>();
    return std::optional<T>(TRY(read_buffer<T>(std::move(value))));
  }
};

template <class T>
struct ValueReader<Box<T>> {
  static Read<Box<T>> from_text(json::Cursor& cursor) { return Box<T>(TRY(read_text<T>(cursor))); }
  static Read<Box<T>> from_buffer(json::Buffered&& value) {
    return Box<T>(TRY(read_buffer<T>(std::move(value))));
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static Read<std::vector<T>> from_text(json::Cursor& cursor) {
    const std::optional<char> next = cursor.peek();
    if (!next) return std::unexpected(detail::eof_value(cursor));
    if (*next != '[') return std::unexpected(cursor.invalid_type("a sequence"));
    TRY(cursor.enter());
    std::vector<T> items;
    bool first = true;
    while (true) {
      auto more = cursor.next_element(first);
      if (!more) return std::unexpected(cursor.abandon_array(std::move(more).error()));
      if (!*more) break;
      auto item = read_text<T>(cursor);
      if (!item) return std::unexpected(cursor.abandon_array(std::move(item).error()));
      items.push_back(std::move(*item));
    }
    TRY(cursor.leave_array());
    return items;
  }
  static Read<std::vector<T>> from_buffer(json::Buffered&& value) {
    if (value.kind != json::Buffered::Kind::Array) {
      return std::unexpected(invalid_type(value, "a sequence"));
    }
    std::vector<T> items;
    items.reserve(value.items.size());
    for (json::Buffered& item : value.items) items.push_back(TRY(read_buffer<T>(std::move(item))));
    return items;
  }
};

template <class T>
struct ValueReader<Map<T>> {
  static Read<Map<T>> from_text(json::Cursor& cursor) {
    const std::optional<char> next = cursor.peek();
    if (!next) return std::unexpected(detail::eof_value(cursor));
    if (*next != '{') return std::unexpected(cursor.invalid_type("a map"));
    TRY(cursor.enter());
    Map<T> map;
    bool first = true;
    while (true) {
      auto key = cursor.next_key(first);
      if (!key) return std::unexpected(cursor.abandon_object(std::move(key).error()));
      if (!*key) break;
      auto value = read_text<T>(cursor);
      if (!value) return std::unexpected(cursor.abandon_object(std::move(value).error()));
      map.insert_or_assign(std::move(**key), std::move(*value));
    }
    TRY(cursor.leave_object());
    return map;
  }
  static Read<Map<T>> from_buffer(json::Buffered&& value) {
    if (value.kind != json::Buffered::Kind::Object) {
      return std::unexpected(invalid_type(value, "a map"));
    }
    Map<T> map;
    for (auto& [key, item] : value.members) {
      map.insert_or_assign(std::move(key), TRY(read_buffer<T>(std::move(item))));
    }
    return map;
  }
};

// ---- records -------------------------------------------------------------------------------

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordTraits<R>::fields)>>;

template <class R>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
      RecordTraits<R>::fields);
}

template <class R>
std::optional<std::size_t> field_index(std::string_view key) {
  static constexpr auto keys = field_keys<R>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

// Calls fn(field) for the field at a run-time index.
template <class R, class Fn, std::size_t... I>
Read<void> visit_field(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  Read<void> result;
  // (void): a record without fields folds to a bare `false`.
  (void)((index == I ? (result = fn(std::get<I>(RecordTraits<R>::fields)), true) : false) || ...);
  return result;
}
template <class R, class Fn>
Read<void> visit_field(std::size_t index, Fn&& fn) {
  return visit_field<R>(index, std::forward<Fn>(fn), std::make_index_sequence<field_count<R>>());
}

template <class R, class F>
void apply_default(R& record, const F& field) {
  if (field.make_default != nullptr) record.*field.member = field.make_default();
}

// After an object ends: the first missing required field fails; the rest take their defaults.
template <class R>
Read<void> finish_object(R& record, const std::bitset<field_count<R>>& seen) {
  std::optional<json::Error> error;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        ((!error && !seen[index] && field.need == Need::Required
              ? (error = missing_field(field.key), 0)
              : (!seen[index] && field.need == Need::Defaulted ? (apply_default(record, field), 0) : 0),
          ++index),
         ...);
      },
      RecordTraits<R>::fields);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// After an array ran out at field `from`: defaulted fields take their default; the first other
// field fails with its position.
template <class R>
Read<void> finish_array(R& record, std::size_t from) {
  std::optional<json::Error> error;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        ((index >= from && !error
              ? (field.need == Need::Defaulted
                     ? (apply_default(record, field), 0)
                     : (error = invalid_length(index, with_elements(RecordTraits<R>::expecting,
                                                                    field_count<R>)),
                        0))
              : 0,
          ++index),
         ...);
      },
      RecordTraits<R>::fields);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

template <class R>
Read<R> record_from_text_object(json::Cursor& cursor) {
  R record{};
  std::bitset<field_count<R>> seen;
  bool first = true;
  while (true) {
    auto key = TRY(cursor.next_key(first, /*with_colon=*/false));
    if (!key) break;
    const std::optional<std::size_t> index = field_index<R>(*key);
    if (index && seen[*index]) return std::unexpected(duplicate_field(*key));
    TRY(cursor.colon());
    if (!index) {
      TRY(cursor.skip_value());
      continue;
    }
    seen[*index] = true;
    TRY(visit_field<R>(*index, [&](const auto& field) -> Read<void> {
      using Member = std::decay_t<decltype(record.*field.member)>;
      record.*field.member = TRY(read_text<Member>(cursor));
      return {};
    }));
  }
  TRY(finish_object(record, seen));
  return record;
}

template <class R>
Read<R> record_from_text_array(json::Cursor& cursor) {
  R record{};
  bool first = true;
  for (std::size_t index = 0; index < field_count<R>; ++index) {
    if (!TRY(cursor.next_element(first))) {
      TRY(finish_array(record, index));
      break;
    }
    TRY(visit_field<R>(index, [&](const auto& field) -> Read<void> {
      using Member = std::decay_t<decltype(record.*field.member)>;
      record.*field.member = TRY(read_text<Member>(cursor));
      return {};
    }));
  }
  return record;
}

template <class R>
Read<R> record_from_buffered_object(std::vector<json::Buffered::Member>&& members) {
  R record{};
  std::bitset<field_count<R>> seen;
  for (auto& [key, value] : members) {
    const std::optional<std::size_t> index = field_index<R>(key);
    if (!index) continue;
    if (seen[*index]) return std::unexpected(duplicate_field(key));
    seen[*index] = true;
    TRY(visit_field<R>(*index, [&](const auto& field) -> Read<void> {
      using Member = std::decay_t<decltype(record.*field.member)>;
      record.*field.member = TRY(read_buffer<Member>(std::move(value)));
      return {};
    }));
  }
  TRY(finish_object(record, seen));
  return record;
}

template <class R>
Read<R> record_from_buffered_array(std::vector<json::Buffered>&& items) {
  R record{};
  const std::size_t given = std::min(items.size(), field_count<R>);
  for (std::size_t index = 0; index < given; ++index) {
    TRY(visit_field<R>(index, [&](const auto& field) -> Read<void> {
      using Member = std::decay_t<decltype(record.*field.member)>;
      record.*field.member = TRY(read_buffer<Member>(std::move(items[index])));
      return {};
    }));
  }
  if (given < field_count<R>) TRY(finish_array(record, given));
  if (items.size() > field_count<R>) {
    return std::unexpected(invalid_length(items.size(), elements_in_sequence(field_count<R>)));
  }
  return record;
}

}  // namespace detail

template <IsRecord R>
struct ValueReader<R> {
  static Read<R> from_text(json::Cursor& cursor) {
    const std::optional<char> next = cursor.peek();
    if (!next) return std::unexpected(detail::eof_value(cursor));
    if (*next == '{') {
      TRY(cursor.enter());
      auto record = detail::record_from_text_object<R>(cursor);
      if (!record) return std::unexpected(cursor.abandon_object(std::move(record).error()));
      TRY(cursor.leave_object());
      return record;
    }
    if (*next == '[') {
      TRY(cursor.enter());
      auto record = detail::record_from_text_array<R>(cursor);
      if (!record) return std::unexpected(cursor.abandon_array(std::move(record).error()));
      TRY(cursor.leave_array());
      return record;
    }
    return std::unexpected(cursor.invalid_type(RecordTraits<R>::expecting));
  }

  static Read<R> from_buffer(json::Buffered&& value) {
    switch (value.kind) {
      case json::Buffered::Kind::Object:
        return detail::record_from_buffered_object<R>(std::move(value.members));
      case json::Buffered::Kind::Array:
        return detail::record_from_buffered_array<R>(std::move(value.items));
      default: return std::unexpected(invalid_type(value, RecordTraits<R>::expecting));
    }
  }
};

// ---- tagged records ------------------------------------------------------------------------
//
// TaggedTraits<T> provides:
//   static constexpr std::string_view expecting;   // "internally tagged enum ExpressionIR"
//   static constexpr std::string_view tag_key;     // "type"
//   static constexpr std::array<std::string_view, N> tags;
//   static Read<T> read_variant(std::size_t index, json::Buffered&& rest);
// `rest` is an object of the entries other than the tag, or an array of the elements after it.

enum class TagForm {
  TextOnly,       // the outermost node of the IR text or of a parsed value: a tag is a string
  TextOrIndex,    // a nested node: a string or a non-negative integer index
};

template <IsTagged T>
std::optional<std::size_t> match_tag(std::string_view tag) {
  const auto& tags = TaggedTraits<T>::tags;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) return i;
  }
  return std::nullopt;
}

namespace detail {

template <IsTagged T>
Read<std::size_t> tag_from_text(json::Cursor& cursor) {
  std::string tag = TRY(cursor.read_string("variant identifier"));
  if (auto index = match_tag<T>(tag)) return *index;
  return std::unexpected(cursor.fix(unknown_variant(tag, TaggedTraits<T>::tags)));
}

template <IsTagged T>
Read<std::size_t> tag_from_buffer(json::Buffered&& tag, TagForm form) {
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(TaggedTraits<T>::tags)>>;
  if (tag.kind == json::Buffered::Kind::String) {
    if (auto index = match_tag<T>(tag.string)) return *index;
    return std::unexpected(unknown_variant(tag.string, TaggedTraits<T>::tags));
  }
  if (tag.kind == json::Buffered::Kind::Unsigned && form == TagForm::TextOrIndex) {
    if (tag.unsigned_value < count) return static_cast<std::size_t>(tag.unsigned_value);
    return std::unexpected(invalid_variant_index(tag.unsigned_value, count));
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

template <IsTagged T>
Read<std::pair<std::size_t, json::Buffered>> tagged_from_text_object(json::Cursor& cursor) {
  std::optional<std::size_t> index;
  json::Buffered rest = json::Buffered::object();
  bool first = true;
  while (true) {
    auto key = TRY(cursor.next_key(first, /*with_colon=*/false));
    if (!key) break;
    if (*key == TaggedTraits<T>::tag_key) {
      if (index) return std::unexpected(duplicate_field(TaggedTraits<T>::tag_key));
      TRY(cursor.colon());
      index = TRY(tag_from_text<T>(cursor));
      continue;
    }
    TRY(cursor.colon());
    rest.members.emplace_back(std::move(*key), TRY(cursor.read_buffered()));
  }
  if (!index) return std::unexpected(missing_field(TaggedTraits<T>::tag_key));
  return std::pair{*index, std::move(rest)};
}

template <IsTagged T>
Read<std::pair<std::size_t, json::Buffered>> tagged_from_text_array(json::Cursor& cursor) {
  bool first = true;
  if (!TRY(cursor.next_element(first))) {
    return std::unexpected(missing_field(TaggedTraits<T>::tag_key));
  }
  const std::size_t index = TRY(tag_from_text<T>(cursor));
  json::Buffered rest = json::Buffered::array();
  while (TRY(cursor.next_element(first))) rest.items.push_back(TRY(cursor.read_buffered()));
  return std::pair{index, std::move(rest)};
}

}  // namespace detail

template <IsTagged T>
Read<T> read_tagged_buffer(json::Buffered&& value, TagForm form) {
  using Kind = json::Buffered::Kind;
  const std::string_view tag_key = TaggedTraits<T>::tag_key;
  if (value.kind == Kind::Object) {
    std::optional<std::size_t> index;
    json::Buffered rest = json::Buffered::object();
    for (auto& [key, item] : value.members) {
      if (key == tag_key) {
        if (index) return std::unexpected(duplicate_field(tag_key));
        index = TRY(detail::tag_from_buffer<T>(std::move(item), form));
      } else {
        rest.members.emplace_back(std::move(key), std::move(item));
      }
    }
    if (!index) return std::unexpected(missing_field(tag_key));
    return TaggedTraits<T>::read_variant(*index, std::move(rest));
  }
  if (value.kind == Kind::Array) {
    if (value.items.empty()) return std::unexpected(missing_field(tag_key));
    const std::size_t index = TRY(detail::tag_from_buffer<T>(std::move(value.items.front()), form));
    json::Buffered rest = json::Buffered::array();
    rest.items.assign(std::make_move_iterator(value.items.begin() + 1),
                      std::make_move_iterator(value.items.end()));
    return TaggedTraits<T>::read_variant(index, std::move(rest));
  }
  return std::unexpected(invalid_type(value, TaggedTraits<T>::expecting));
}

template <IsTagged T>
struct ValueReader<T> {
  // The whole node is buffered in one pass, looking only at the tag; the variant is then read
  // from the buffer, and its errors take the position of the enclosing container's reader.
  static Read<T> from_text(json::Cursor& cursor) {
    const std::optional<char> next = cursor.peek();
    if (!next) return std::unexpected(detail::eof_value(cursor));
    std::optional<std::pair<std::size_t, json::Buffered>> tagged;
    if (*next == '{') {
      TRY(cursor.enter());
      auto read = detail::tagged_from_text_object<T>(cursor);
      if (!read) return std::unexpected(cursor.abandon_object(std::move(read).error()));
      TRY(cursor.leave_object());
      tagged = std::move(*read);
    } else if (*next == '[') {
      TRY(cursor.enter());
      auto read = detail::tagged_from_text_array<T>(cursor);
      if (!read) return std::unexpected(cursor.abandon_array(std::move(read).error()));
      TRY(cursor.leave_array());
      tagged = std::move(*read);
    } else {
      return std::unexpected(cursor.invalid_type(TaggedTraits<T>::expecting));
    }
    return TaggedTraits<T>::read_variant(tagged->first, std::move(tagged->second));
  }

  static Read<T> from_buffer(json::Buffered&& value) {
    return read_tagged_buffer<T>(std::move(value), TagForm::TextOrIndex);
  }
};

// The variant at `index` of a tagged record whose variants are records, held as the
// alternatives of `Tagged::Variant` in tag order; read from the held entries or elements.
template <class Tagged>
Read<Tagged> read_variant_record(std::size_t index, json::Buffered&& rest) {
  using Variant = typename Tagged::Variant;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Reader = Read<Tagged> (*)(json::Buffered&&);
    static constexpr Reader readers[] = {+[](json::Buffered&& held) -> Read<Tagged> {
      using Record = std::variant_alternative_t<I, Variant>;
      return Tagged{Variant(std::in_place_index<I>, TRY(read_buffer<Record>(std::move(held))))};
    }...};
    return readers[index](std::move(rest));
  }(std::make_index_sequence<std::variant_size_v<Variant>>());
}

// A record whose keys stand flat in an enclosing object, read from the entries that object
// held: only entries naming one of its fields are taken, the others are dropped.
template <IsRecord R>
Read<R> read_held_entries(std::vector<json::Buffered::Member>&& held) {
  return detail::record_from_buffered_object<R>(std::move(held));
}

// A whole document: one value of T, then only white space. Errors carry their position.
template <class T>
Read<T> read_document(std::string_view text) {
  json::Cursor cursor(text);
  auto value = read_text<T>(cursor);
  if (!value) return std::unexpected(cursor.fix(std::move(value).error()));
  TRY(cursor.finish());
  return value;
}

// A parsed value converted into the buffered form, for reading records from it. Values deeper
// than the reader's nesting limit cannot come from our own reader; they are refused.
Read<json::Buffered> buffer_value(Json&& value);

}  // namespace tolvane::ir
