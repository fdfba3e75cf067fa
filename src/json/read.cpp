/*
 * Reads one value through a cursor, and returns the first error from either reading or the
 * cursor's finish check.
 */
#include "json/read.h"

namespace tolvane::json {

Expected<Json> parse(std::string_view text) {
  Cursor cursor(text);
  auto value = cursor.read_value();
  if (!value) return value;
  if (auto end = cursor.finish(); !end) return std::unexpected(std::move(end).error());
  return value;
}

}  // namespace tolvane::json
