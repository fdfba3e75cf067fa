#pragma once
// Full Unicode lower-casing.
#include <string>
#include <string_view>

namespace tolvane::text {

// Lower-cases UTF-8 text code point by code point with the full lowercase mappings (so U+0130
// becomes "i\u0307"), language-independently. Capital sigma becomes final sigma at the end of a
// word (Final_Sigma): after a cased letter, looking past case-ignorable code points, and not
// before one. Invalid UTF-8 is decoded lossily, so the result is always valid UTF-8.
std::string to_lower(std::string_view text);

}  // namespace tolvane::text
