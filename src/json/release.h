#pragma once
// Dropping a large value cheaply. The library's destructor first moves every element of a
// container onto a stack of its own (so that deep nesting cannot exhaust the call stack), which
// makes freeing a large flat array several times slower than building it. `release` empties the
// containers from the innermost out, without recursion, so each element is destroyed where it
// lies and no container is destroyed with elements still in it.
#include "json/value.h"

namespace tolvane::json {

// Leaves `value` null.
void release(Json& value);

}  // namespace tolvane::json
