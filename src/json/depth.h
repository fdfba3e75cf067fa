#pragma once
// How deep values nest, and how deep the values that come from outside may.
#include <cstddef>

#include "json/cursor.h"
#include "json/value.h"

namespace tolvane::json {

// The reader reads this many containers nested in one another; one more is "recursion limit
// exceeded".
inline constexpr std::size_t kMaxReadNesting = Cursor::kDepthLimit - 1;

// The deepest a value read from model output may nest (block bodies, tool-call arguments). The
// session document keeps such a value inside up to six containers of its own (the document, its
// turns, a turn, its native assistant turn, the tool calls, a call), and must still read back.
inline constexpr std::size_t kMaxModelValueNesting = kMaxReadNesting - 6;

// The containers on the longest path into `value`: 0 for a scalar, 1 for an empty array or an
// object of scalars. Measured without recursion, so any value may be given.
std::size_t nesting_depth(const Json& value);

}  // namespace tolvane::json
