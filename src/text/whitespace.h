#pragma once
// Unicode white space and trimming by it.
#include <string_view>

namespace tolvane::text {

// The White_Space property: tab through carriage return, space, NEL, no-break space, the
// typographic spaces U+2000..U+200A, the line and paragraph separators, and the narrow,
// mathematical and ideographic spaces. Zero-width space (U+200B) and BOM are not white space.
bool is_space(char32_t code_point);

// `text` without leading and/or trailing white space code points. The result is a view into
// `text`; invalid UTF-8 is never white space, so it stops the trimming and stays in the result.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace tolvane::text
