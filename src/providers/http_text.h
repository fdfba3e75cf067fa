#pragma once
// A response body as text, decoded by the charset its content type names.
#include <string>
#include <string_view>

namespace tolvane::providers::http {

// The charset parameter of a Content-Type value, lower-cased, without quotes; empty when none.
std::string charset_of(std::string_view content_type);

// The body as UTF-8 text. Latin-1 and its aliases (decoded as windows-1252, as browsers do) are
// converted; UTF-8, no charset and any other charset are read as UTF-8, each invalid sequence
// becoming U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The first bytes of a longer body as text, decoded as above, except that a UTF-8 character the
// cut split at the end is left out whole rather than turned into U+FFFD.
std::string decode_body_start(std::string_view start, std::string_view content_type);

}  // namespace tolvane::providers::http
