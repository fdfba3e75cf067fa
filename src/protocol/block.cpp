/*
 * Turns a block kind's tag into its name as written in code.
 */
#include "protocol/block.h"

#include <array>

namespace tolvane::protocol {

std::string_view block_kind_name(BlockKind::Tag tag) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "ResponseText", "ToolCall", "WorkflowCall", "Helper", "Component",
      "RenderComponent", "Schema", "Result", "Error", "Custom",
  };
  // The names follow the enum's order, so the tag indexes the array directly.
  return kNames[tag];
}

}  // namespace tolvane::protocol
