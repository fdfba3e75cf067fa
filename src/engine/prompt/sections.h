#pragma once
// The sections of the protocol text that list what one agent declares, one per kind: each
// begins with a line feed and its heading, shows one line per item and the example blocks, and
// ends with a line feed. The caller writes a section only when the agent has such items.
#include <string>

#include "ir/agent.h"
#include "ir/type_text.h"

namespace tolvane::engine {

std::string tools_section(const ir::AgentIR& agent, const ir::TypeTable* types);
std::string workflows_section(const ir::AgentIR& agent, const ir::TypeTable* types);
std::string helpers_section(const ir::AgentIR& agent, const ir::TypeTable* types);
std::string components_section(const ir::AgentIR& agent, const ir::TypeTable* types);
std::string custom_intents_section(const ir::AgentIR& agent, const ir::TypeTable* types);
// The schemas of the agent's output, sorted by name, with the example of its "@examples".
std::string schemas_section(const Json& output, const ir::TypeTable* types);

}  // namespace tolvane::engine
