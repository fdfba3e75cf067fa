#include "json/equal.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::json {
namespace {

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned()) {
    return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                  : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const Json& signed_one = a.is_number_unsigned() ? b : a;
  const Json& unsigned_one = a.is_number_unsigned() ? a : b;
  const std::int64_t s = signed_one.get<std::int64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
}

using Pair = std::pair<const Json*, const Json*>;

// Compares everything about `a` and `b` except the contents of containers, whose element pairs
// are queued on `pending` instead.
bool shallow_equal(const Json& a, const Json& b, std::vector<Pair>& pending) {
  // The library's is_number_integer covers signed and unsigned, never float.
  if (a.is_number_integer() || b.is_number_integer()) {
    return a.is_number_integer() && b.is_number_integer() && integers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    case Json::value_t::array: {
      const auto& left = a.get_ref<const Json::array_t&>();
      const auto& right = b.get_ref<const Json::array_t&>();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) pending.emplace_back(&left[i], &right[i]);
      return true;
    }
    case Json::value_t::object: {
      const auto& left = a.get_ref<const Json::object_t&>();
      const auto& right = b.get_ref<const Json::object_t&>();
      if (left.size() != right.size()) return false;
      // Keys within one object are unique, so equal sizes and every key of `left` present in
      // `right` means the key sets are the same. Lookup in an object is hashed, so this is
      // linear in the members.
      for (const auto& [key, value] : left) {
        const auto found = right.find(key);
        if (found == right.end()) return false;
        pending.emplace_back(&value, &found->second);
      }
      return true;
    }
    default:
      return false;  // a discarded value, the library's parse-failure marker, equals nothing
  }
}

}  // namespace

bool equal(const Json& a, const Json& b) {
  std::vector<Pair> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [left, right] = pending.back();
    pending.pop_back();
    if (!shallow_equal(*left, *right, pending)) return false;
  }
  return true;
}

bool swap_remove(Json& object, std::string_view key) {
  return object.is_object() && object.get_ref<Json::object_t&>().swap_remove(key);
}

}  // namespace tolvane::json
