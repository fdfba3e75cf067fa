/*
 * Builds Buffered values one kind at a time and converts them to plain Json. Each factory sets the
 * kind and its matching field and leaves the other fields at their defaults. to_json reads only
 * the field that the kind selects, recursing through items and members.
 */
#include "json/buffered.h"

namespace tolvane::json {

Buffered Buffered::from_bool(bool value) {
  Buffered b;
  b.kind = Kind::Bool;
  b.boolean = value;
  return b;
}

Buffered Buffered::from_unsigned(std::uint64_t value) {
  Buffered b;
  b.kind = Kind::Unsigned;
  b.unsigned_value = value;
  return b;
}

Buffered Buffered::from_signed(std::int64_t value) {
  Buffered b;
  b.kind = Kind::Signed;
  b.signed_value = value;
  return b;
}

Buffered Buffered::from_float(double value) {
  Buffered b;
  b.kind = Kind::Float;
  b.float_value = value;
  return b;
}

Buffered Buffered::from_string(std::string value) {
  Buffered b;
  b.kind = Kind::String;
  b.string = std::move(value);
  return b;
}

Buffered Buffered::array(std::vector<Buffered> items) {
  Buffered b;
  b.kind = Kind::Array;
  b.items = std::move(items);
  return b;
}

Buffered Buffered::object(std::vector<Member> members) {
  Buffered b;
  b.kind = Kind::Object;
  b.members = std::move(members);
  return b;
}

Json Buffered::to_json() const {
  switch (kind) {
    // Only the field matching kind is read; stale values in the others have no effect.
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Unsigned: return unsigned_value;
    case Kind::Signed: return signed_value;
    case Kind::Float: return float_value;
    case Kind::String: return string;
    case Kind::Array: {
      Json out = Json::array();
      // Items convert recursively and keep their order.
      for (const Buffered& item : items) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object: {
      // A repeated key keeps its first position and takes its last value.
      Json out = Json::object();
      auto& map = out.get_ref<Json::object_t&>();
      map.reserve(members.size());
      // For members [("a",1),("b",2),("a",3)] the result is {"a":3,"b":2}: the second "a"
      // overwrites the value without moving the key.
      for (const auto& [key, value] : members) map.insert_or_assign(key, value.to_json());
      return out;
    }
  }
  // Reached only when kind holds a value outside the enumerators; the result is null.
  return nullptr;
}

}  // namespace tolvane::json
