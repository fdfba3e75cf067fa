#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and '=' padding.
#include <string>
#include <string_view>

namespace tolvane::text {

// Encodes arbitrary bytes; the result's length is always a multiple of four.
std::string base64_encode(std::string_view bytes);

}  // namespace tolvane::text
