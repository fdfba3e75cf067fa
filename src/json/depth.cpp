#include "json/depth.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolvane::json {

std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    if (!container->is_array() && !container->is_object()) continue;
    deepest = std::max(deepest, depth);
    if (container->is_array()) {
      for (const Json& element : container->get_ref<const Json::array_t&>()) {
        pending.emplace_back(&element, depth + 1);
      }
    } else {
      for (const auto& member : container->get_ref<const Json::object_t&>()) {
        pending.emplace_back(&member.second, depth + 1);
      }
    }
  }
  return deepest;
}

}  // namespace tolvane::json
