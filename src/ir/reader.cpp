/*
 * Converts a parsed Json value into the buffered form by a recursive walk that counts depth,
 * moving strings and children out of the source, which is left consumed.
 */
#include "ir/reader.h"

namespace tolvane::ir {
namespace {

Read<json::Buffered> buffer_at(Json&& value, int depth) {
  // The root is depth 0 and each array or object level adds one, so nesting that reaches
  // kDepthLimit fails with the recursion-limit syntax error.
  if (depth >= json::Cursor::kDepthLimit) {
    return std::unexpected(json::Error{std::string(json::syntax_message(json::Syntax::RecursionLimitExceeded))});
  }
  switch (value.type()) {
    case Json::value_t::boolean: return json::Buffered::from_bool(value.get<bool>());
    case Json::value_t::number_unsigned:
      return json::Buffered::from_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A non-negative signed integer becomes Unsigned, so 5 is accepted by
      // ValueReader<std::uint64_t>; -3 stays Signed and is reported as an invalid value.
      if (i >= 0) return json::Buffered::from_unsigned(static_cast<std::uint64_t>(i));
      return json::Buffered::from_signed(i);
    }
    case Json::value_t::number_float: return json::Buffered::from_float(value.get<double>());
    case Json::value_t::string:
      return json::Buffered::from_string(std::move(value.get_ref<std::string&>()));
    case Json::value_t::array: {
      json::Buffered out = json::Buffered::array();
      out.items.reserve(value.size());
      for (Json& item : value) out.items.push_back(TRY(buffer_at(std::move(item), depth + 1)));
      return out;
    }
    case Json::value_t::object: {
      json::Buffered out = json::Buffered::object();
      out.members.reserve(value.size());
      for (auto& [key, item] : value.get_ref<Json::object_t&>()) {
        out.members.emplace_back(key, TRY(buffer_at(std::move(item), depth + 1)));
      }
      return out;
    }
    // Null and any other kind become a buffered null.
    default: return json::Buffered::null();
  }
}

}  // namespace

Read<json::Buffered> buffer_value(Json&& value) { return buffer_at(std::move(value), 0); }

}  // namespace tolvane::ir
