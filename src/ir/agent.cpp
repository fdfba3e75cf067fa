/*
 * Turns the whole IR text into an AgentIR, flattening a read failure into its error text.
 */
#include "ir/agent.h"

namespace tolvane::ir {

std::expected<AgentIR, std::string> AgentIR::from_json_text(std::string_view text) {
  auto read = read_document<AgentIR>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace tolvane::ir
