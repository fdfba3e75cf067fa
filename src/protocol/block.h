#pragma once
// One scanned piece of model output and its kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::protocol {

struct BlockKind {
  enum Tag : std::uint8_t {
    ResponseText,
    ToolCall,
    WorkflowCall,
    Helper,
    Component,
    RenderComponent,
    Schema,
    Result,
    Error,
    Custom,
  };

  Tag tag = ResponseText;
  std::string custom_name;  // the name a Custom kind carries; empty for every other kind

  BlockKind() = default;
  BlockKind(Tag t) : tag(t) {}  // NOLINT: implicit, so `kind == BlockKind::ToolCall` reads well
  static BlockKind custom(std::string name) {
    BlockKind kind(Custom);
    kind.custom_name = std::move(name);
    return kind;
  }

  bool operator==(const BlockKind&) const = default;
};

// The kind's name as written in code ("ToolCall"), for diagnostics and test messages.
std::string_view block_kind_name(BlockKind::Tag tag);

struct Block {
  std::string content;                // the body, trimmed; for loose text the text itself
  std::string raw;                    // the whole segment as it stood in the input, trimmed
  std::optional<std::string> name;    // tool, workflow, helper, schema, custom or component name
  std::optional<std::string> params;  // a component's instance id (`c_id`)
  BlockKind kind;

  bool operator==(const Block&) const = default;
};

}  // namespace tolvane::protocol
