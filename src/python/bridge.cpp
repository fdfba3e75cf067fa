#include "python/bridge.h"

namespace tolvane::python {

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::create(std::string_view ir_json) {
  auto ir = ir::AgentIR::from_json_text(ir_json);
  if (!ir) return std::unexpected("Failed to parse IR JSON: " + ir.error());
  return std::unique_ptr<Bridge>(new Bridge(std::make_shared<const ir::AgentIR>(std::move(*ir))));
}

}  // namespace tolvane::python
