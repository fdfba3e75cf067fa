/*
 * Builds the short texts that name a value in data errors, such as "integer `5`", "sequence" or
 * "map", for both a Json value and a Buffered one. Both overloads send numbers and strings through
 * the same helpers, so an equal value reads the same whichever form it arrives in. Containers are
 * named by kind alone, never by their contents.
 */
#include "json/describe.h"

#include "json/number_text.h"
#include "text/debug_quote.h"

namespace tolvane::json {

// Signed and unsigned integers share one wording, so a reader cannot tell the stored kind from the
// message.
std::string describe_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string describe_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_float(double value) { return "floating point `" + float_text(value) + "`"; }

// The string is passed through debug_quote rather than written raw into the message.
std::string describe_string(std::string_view value) { return "string " + text::debug_quote(value); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return describe_signed(value.get<std::int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Any type not listed above is described as null.
    default: return "null";
  }
}

std::string describe(const Buffered& value) {
  switch (value.kind) {
    case Buffered::Kind::Null: return "null";
    case Buffered::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Buffered::Kind::Unsigned: return describe_unsigned(value.unsigned_value);
    case Buffered::Kind::Signed: return describe_signed(value.signed_value);
    case Buffered::Kind::Float: return describe_float(value.float_value);
    case Buffered::Kind::String: return describe_string(value.string);
    case Buffered::Kind::Array: return "sequence";
    case Buffered::Kind::Object: return "map";
  }
  // Reached only when kind holds none of the listed enumerators, since the switch has no default.
  return "null";
}

}  // namespace tolvane::json
