#pragma once
// The error of the JSON reader (and of the record readers built on it): a message and, when it
// was raised while reading text, the line and byte column where reading stopped.
#include <cstddef>
#include <expected>
#include <string>

namespace tolvane::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: raised on a parsed value, so there is no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line {} column {}" when it has a position.
  std::string to_string() const;
};

template <class T>
using Expected = std::expected<T, Error>;

}  // namespace tolvane::json
