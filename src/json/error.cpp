/*
 * Formats an Error's message, appending its line and column when it has one.
 */
#include "json/error.h"

namespace tolvane::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tolvane::json
