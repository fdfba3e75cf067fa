#pragma once
// HTTP status codes as the error texts show them: "429 Too Many Requests".
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::providers::http {

// The standard reason phrase of a status code, if it has one.
std::optional<std::string_view> reason_phrase(unsigned code);

// The code, a blank and its reason phrase, or "<unknown status code>" for a code without one.
std::string status_text(unsigned code);

}  // namespace tolvane::providers::http
