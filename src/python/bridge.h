#pragma once
// The object behind a TolvaneNative instance: the agent as read from its definition. The
// engine and the runtime join it as they are built.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ir/agent.h"

namespace tolvane::python {

class Bridge {
 public:
  // Reads the agent definition; the error text is what Python receives as a ValueError.
  static std::expected<std::unique_ptr<Bridge>, std::string> create(std::string_view ir_json);

  const ir::AgentIR& ir() const { return *ir_; }

 private:
  explicit Bridge(std::shared_ptr<const ir::AgentIR> ir) : ir_(std::move(ir)) {}

  std::shared_ptr<const ir::AgentIR> ir_;
};

}  // namespace tolvane::python
