#pragma once
// Comparison and member removal with the semantics the engine needs, which differ from the
// library's own: its operator== says 1 == 1.0 and compares object members in order, and its
// erase keeps the order of the remaining members.
#include <string_view>

#include "json/value.h"

namespace tolvane::json {

// Strict equality. Integers compare by value whatever their signedness (unsigned 5 equals
// signed 5), an integer never equals a float (1 is not 1.0), floats compare with == (so
// -0.0 equals 0.0 and NaN equals nothing), arrays element by element in order, objects by key
// set with equal values whatever the order of their members. Nesting of any depth is compared
// without recursion.
bool equal(const Json& a, const Json& b);

// Removes the member `key` from `object` and moves the last member into its place, leaving the
// order of the others as it was. Returns whether a member was removed; a non-object is left
// alone and gives false.
bool swap_remove(Json& object, std::string_view key);

}  // namespace tolvane::json
