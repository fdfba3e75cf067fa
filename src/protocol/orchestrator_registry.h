#pragma once
// What the orchestrator knows of the agent: the event kinds switched on, and for every
// registered tool, workflow, helper agent, component, custom intent and output variant the
// table that puts flat field names back at their nested places and the skeleton of its value.
// Filled once from the IR; the passes only look names up.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ir/component.h"
#include "ir/json_helpers.h"
#include "ir/type_text.h"
#include "json/value.h"

namespace tolvane::protocol {

// Name to key-path table (flat field name to key path), and name to skeleton.
using KeyPathTables = std::unordered_map<std::string, ir::PathMap>;
using Skeletons = std::unordered_map<std::string, Json>;

struct OrchestratorRegistry {
  std::unordered_set<std::string> enabled_kinds;
  KeyPathTables tool_key_paths;
  Skeletons tool_skeletons;
  KeyPathTables workflow_key_paths;
  Skeletons workflow_skeletons;
  KeyPathTables helper_key_paths;
  Skeletons helper_skeletons;
  KeyPathTables component_key_paths;
  Skeletons component_skeletons;
  KeyPathTables custom_intent_key_paths;
  Skeletons custom_intent_skeletons;
  KeyPathTables output_key_paths;
  Skeletons output_skeletons;

  void enable_event(std::string_view kind) { enabled_kinds.emplace(kind); }
  void register_tool(const std::string& name, const Json& params, const ir::TypeTable* types);
  void register_workflow(const std::string& name, const Json& params, const ir::TypeTable* types);
  void register_custom_intent(const std::string& name, const Json& fields,
                              const ir::TypeTable* types);
  // A helper agent's input declaration; absent and null both mean a single text "input".
  void register_schema(const std::string& helper, const std::optional<Json>& input,
                       const ir::TypeTable* types);
  void register_output_schema(const Json& output, const ir::TypeTable* types);
  void register_component(const ir::ComponentIR& component, const ir::TypeTable* types);

  // `value` merged into the skeleton registered for `name`, or into {} for an unknown name.
  Json merge_custom_intent_skeleton(const std::string& name, Json value) const;
  Json merge_component_skeleton(const std::string& name, Json value) const;
  // Flat prop names and "action_…" entries moved under "props" and "action"; unchanged for a
  // component without a key-path table.
  Json remap_component_props(const std::string& name, Json value) const;
};

// The table registered for `name`, or null.
const ir::PathMap* find_key_paths(const KeyPathTables& tables, const std::string& name);
// The skeleton registered for `name`, or null.
const Json* find_skeleton(const Skeletons& skeletons, const std::string& name);

// `value` with the flat field names `table` knows put back at their places; unchanged without a
// table.
Json remap_with(const ir::PathMap* table, Json value);
// `value` merged into `skeleton`, or into {} without one.
Json merge_with(const Json* skeleton, Json value);

}  // namespace tolvane::protocol
