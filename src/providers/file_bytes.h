#pragma once
// Attachments given by path are read whole when a request is built.
#include <optional>
#include <string>

namespace tolvane::providers {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path);

}  // namespace tolvane::providers
