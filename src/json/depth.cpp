/*
 * Measures how many containers lie on the longest path into a JSON value, walking an explicit
 * stack instead of recursing, so nesting of any depth cannot exhaust the call stack.
 */
#include "json/depth.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolvane::json {
namespace {

bool is_container(const Json& value) { return value.is_array() || value.is_object(); }

}  // namespace

std::size_t nesting_depth(const Json& value) {
  if (!is_container(value)) return 0;
  std::size_t deepest = 0;
  // Each entry holds a container and its depth counting itself, so the root starts at 1; for [[1]]
  // the outer array is 1 and the inner 2, giving 2.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    const auto visit = [&](const Json& inner) {
      // Only containers are pushed, so scalars add no level, while an empty container still counts
      // its own.
      if (is_container(inner)) pending.emplace_back(&inner, depth + 1);
    };
    if (container->is_array()) {
      for (const Json& element : container->get_ref<const Json::array_t&>()) visit(element);
    } else {
      for (const auto& member : container->get_ref<const Json::object_t&>()) visit(member.second);
    }
  }
  return deepest;
}

}  // namespace tolvane::json
