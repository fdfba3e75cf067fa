/*
 * Builds a helper's standalone agent IR from its parent. The helper's entry supplies its own
 * settings, tools and workflows, while components, types and lifecycle are copied from the parent.
 * Parent tools named in the helper's grant entry (the string "all" or an array of names) are
 * appended after the helper's own tools. The handoff entry picks how control returns. A missing
 * grant or handoff map gives no granted tools and HandoffMode::None.
 */
#include "engine/helper_view.h"

#include <algorithm>
#include <unordered_set>

namespace tolvane::engine {
namespace {

// The parent tools granted by a "helperToolGrants" entry, in the parent's order, each once.
std::vector<const ir::ToolIR*> granted_parent_tools(const ir::AgentIR& parent,
                                                    const std::string& helper) {
  std::vector<const ir::ToolIR*> granted;
  if (!parent.helperToolGrants) return granted;
  const auto entry = parent.helperToolGrants->find(helper);
  if (entry == parent.helperToolGrants->end()) return granted;
  const Json& grant = entry->second;
  // Any string other than "all" grants nothing, and non-string array items are skipped.
  const bool all = grant.is_string() && grant.get_ref<const std::string&>() == "all";
  std::unordered_set<std::string> names;
  if (grant.is_array()) {
    for (const Json& item : grant) {
      if (item.is_string()) names.insert(item.get<std::string>());
    }
  }
  // Walking the parent's tools rather than the grant list gives the parent's order and ignores
  // granted names the parent does not declare.
  for (const ir::ToolIR& tool : parent.tools) {
    if (all || names.contains(tool.name)) granted.push_back(&tool);
  }
  return granted;
}

HandoffMode handoff_of(const ir::AgentIR& parent, const std::string& helper) {
  if (!parent.helperHandoff) return HandoffMode::None;
  const auto entry = parent.helperHandoff->find(helper);
  if (entry == parent.helperHandoff->end()) return HandoffMode::None;
  // Any other value, such as an unrecognised mode, falls through to None.
  if (entry->second == "thenContinue") return HandoffMode::ThenContinue;
  if (entry->second == "user") return HandoffMode::User;
  return HandoffMode::None;
}

}  // namespace

Result<HelperAgentView> helper_agent_ir(const ir::AgentIR& parent, std::string_view helper) {
  const auto found = std::find_if(parent.helpers.begin(), parent.helpers.end(),
                                  [&](const ir::HelperIR& entry) { return entry.name == helper; });
  if (found == parent.helpers.end()) {
    return std::unexpected(EngineError::UnknownHelper{std::string(helper)});
  }
  const ir::HelperIR& entry = *found;

  HelperAgentView view;
  ir::AgentIR& agent = view.ir;
  agent.name = entry.name;
  agent.modelConfig = entry.modelConfig;
  agent.input = entry.input;
  agent.output = entry.output;
  agent.context = entry.context;
  // The helper's own tools first, then the granted ones; a name in both stays twice.
  agent.tools = entry.tools;
  for (const ir::ToolIR* tool : granted_parent_tools(parent, entry.name)) {
    // granted_tools keeps the same order as the appended copies, so its names match the tail of
    // agent.tools.
    view.granted_tools.push_back(tool->name);
    agent.tools.push_back(*tool);
  }
  agent.workflows = entry.workflows;
  agent.components = parent.components;
  agent.types = parent.types;
  agent.lifecycle = parent.lifecycle;
  agent.customIntents = entry.customIntents;
  view.handoff = handoff_of(parent, entry.name);
  return view;
}

}  // namespace tolvane::engine
