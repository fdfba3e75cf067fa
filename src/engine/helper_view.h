#pragma once
// The view of a helper agent as an agent of its own: built from the parent's IR and the helper's
// entry, with the parent tools granted to it and how its result hands control back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ir/agent.h"
#include "ir/error.h"

namespace tolvane::engine {

// How a helper call ends: 0 none, 1 "user", 2 "thenContinue".
enum class HandoffMode : std::uint8_t { None = 0, User = 1, ThenContinue = 2 };

struct HelperAgentView {
  ir::AgentIR ir;
  std::vector<std::string> granted_tools;  // names of the granted parent tools, in view order
  HandoffMode handoff = HandoffMode::None;
};

// The helper named `helper` (the first of that name), or EngineError::UnknownHelper. The parent
// is not changed.
Result<HelperAgentView> helper_agent_ir(const ir::AgentIR& parent, std::string_view helper);

}  // namespace tolvane::engine
