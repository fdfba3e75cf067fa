/*
 * Formats the texts of the record readers' errors, each returned as a json::Error holding only its
 * message. The length phrases share one singular-or-plural helper, so invalid_length(3,
 * elements_in_sequence(2)) reads "invalid length 3, expected 2 elements in sequence".
 */
#include "ir/read_messages.h"

#include "json/cursor.h"
#include "json/describe.h"

namespace tolvane::ir {
namespace {

// Only a count of exactly 1 takes the singular: 1 gives "1 element", while 0 and 3 give "0
// elements" and "3 elements".
std::string count_of_elements(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace

json::Error missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

json::Error duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

json::Error invalid_length(std::size_t length, std::string_view expecting) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expecting)};
}

json::Error invalid_type(const json::Buffered& found, std::string_view expecting) {
  return {json::invalid_type_message(json::describe(found), expecting)};
}

json::Error invalid_variant_index(std::uint64_t index, std::size_t variant_count) {
  return {"invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
          std::to_string(variant_count)};
}

json::Error unknown_variant(std::string_view tag, std::span<const std::string_view> tags) {
  // Appended piece by piece: GCC 12 misreads `"`" + std::string(...)` at -O2 as an overlapping
  // copy (-Wrestrict).
  const auto quoted = [](std::string& out, std::string_view text) {
    out += '`';
    out += text;
    out += '`';
  };
  std::string message = "unknown variant ";
  quoted(message, tag);
  message += ", expected ";
  // The expected tags take their shape from their count: one is quoted alone, two are joined by
  // "or", and more follow "one of" with commas, as in "expected one of `gemini`, `openai`, `groq`,
  // `custom`, `modelRef`".
  if (tags.size() == 1) {
    quoted(message, tags[0]);
  } else if (tags.size() == 2) {
    quoted(message, tags[0]);
    message += " or ";
    quoted(message, tags[1]);
  } else {
    message += "one of ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) message += ", ";
      quoted(message, tags[i]);
    }
  }
  return {std::move(message)};
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + count_of_elements(count);
}

std::string elements_in_sequence(std::size_t count) {
  return count_of_elements(count) + " in sequence";
}

}  // namespace tolvane::ir
