#include "protocol/orchestrator_registry.h"

#include <vector>

#include "json/access.h"
#include "ir/field_list.h"
#include "protocol/orchestrator_skeleton.h"
#include "protocol/value_convert.h"

namespace tolvane::protocol {
namespace {

using json::member;

ir::PathMap key_path_table(const std::vector<ir::FieldDescriptor>& fields) {
  ir::PathMap table;
  for (const ir::FieldDescriptor& field : fields) table.insert_or_assign(field.name, field.path);
  return table;
}

// Tools, workflows and custom intents: a declaration without fields leaves an earlier table in
// place, while the skeleton is always replaced.
void register_declaration(KeyPathTables& tables, Skeletons& skeletons, const std::string& name,
                          const Json& declaration, const ir::TypeTable* types) {
  const std::vector<ir::FieldDescriptor> fields = ir::render_named_types(declaration, types);
  if (!fields.empty()) tables.insert_or_assign(name, key_path_table(fields));
  skeletons.insert_or_assign(name, build_skeleton(declaration, types));
}

bool has_text(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* text = json::string_member(object, key);
  return text != nullptr && *text == expected;
}

Json helper_input_skeleton(const std::optional<Json>& input, const ir::TypeTable* types) {
  if (!input || input->is_null()) return input_skeleton();
  const Json& declared = *input;
  if (has_text(declared, "kind", "properties")) {
    if (const Json* fields = member(declared, "fields")) return build_skeleton(*fields, types);
  }
  if (has_text(declared, "kind", "direct")) {
    if (const Json* type = member(declared, "type")) {
      std::optional<Json> properties = ir::nested_properties_of(*type, types);
      return properties ? build_skeleton(*properties, types) : input_skeleton();
    }
  }
  if (std::optional<Json> properties = ir::nested_properties_of(declared, types)) {
    return build_skeleton(*properties, types);
  }
  if (!declared.is_object()) return Json::object();
  const Json fields = schema_fields_json(declared);
  return fields.empty() ? Json::object() : build_skeleton(fields, types);
}

}  // namespace

void OrchestratorRegistry::register_tool(const std::string& name, const Json& params,
                                         const ir::TypeTable* types) {
  register_declaration(tool_key_paths, tool_skeletons, name, params, types);
}

void OrchestratorRegistry::register_workflow(const std::string& name, const Json& params,
                                             const ir::TypeTable* types) {
  register_declaration(workflow_key_paths, workflow_skeletons, name, params, types);
}

void OrchestratorRegistry::register_custom_intent(const std::string& name, const Json& fields,
                                                  const ir::TypeTable* types) {
  register_declaration(custom_intent_key_paths, custom_intent_skeletons, name, fields, types);
}

void OrchestratorRegistry::register_schema(const std::string& helper,
                                           const std::optional<Json>& input,
                                           const ir::TypeTable* types) {
  const std::vector<ir::FieldDescriptor> fields =
      ir::collect_declared_schemas(input ? &*input : nullptr, types);
  if (!fields.empty()) helper_key_paths.insert_or_assign(helper, key_path_table(fields));
  helper_skeletons.insert_or_assign(helper, helper_input_skeleton(input, types));
}

void OrchestratorRegistry::register_output_schema(const Json& output,
                                                  const ir::TypeTable* types) {
  for (const auto& [variant, fields] : ir::collect_output_schemas(output, types)) {
    if (!fields.empty()) output_key_paths.insert_or_assign(variant, key_path_table(fields));
  }
  const Json* variants = member(output, "__variants");
  if (variants != nullptr && variants->is_object()) {
    for (const auto& [variant, declaration] : variants->items()) {
      output_skeletons.insert_or_assign(variant, build_skeleton(declaration, types));
    }
    return;
  }
  output_skeletons.insert_or_assign("Output", build_skeleton(output, types));
}

void OrchestratorRegistry::register_component(const ir::ComponentIR& component,
                                              const ir::TypeTable* types) {
  ir::PathMap table;
  Json skeleton = Json::object();
  const std::vector<ir::FieldDescriptor> fields = ir::render_named_types(component.props, types);
  if (!fields.empty()) {
    for (const ir::FieldDescriptor& field : fields) {
      std::vector<std::string> path{"props"};
      path.insert(path.end(), field.path.begin(), field.path.end());
      table.insert_or_assign(field.name, std::move(path));
    }
    skeleton["props"] = build_skeleton(component.props, types);
  }
  if (component.action) {
    Json actions = Json::object();
    for (const auto& [action, targets] : *component.action) {
      table.insert_or_assign("action_" + action, {"action", action});
      actions[action] = pending_placeholder();
    }
    skeleton["action"] = std::move(actions);
  }
  if (component.children) skeleton["children"] = Json::array();
  if (!table.empty()) component_key_paths.insert_or_assign(component.name, std::move(table));
  component_skeletons.insert_or_assign(component.name, std::move(skeleton));
}

Json OrchestratorRegistry::merge_custom_intent_skeleton(const std::string& name,
                                                        Json value) const {
  return merge_with(find_skeleton(custom_intent_skeletons, name), std::move(value));
}

Json OrchestratorRegistry::merge_component_skeleton(const std::string& name, Json value) const {
  return merge_with(find_skeleton(component_skeletons, name), std::move(value));
}

Json OrchestratorRegistry::remap_component_props(const std::string& name, Json value) const {
  return remap_with(find_key_paths(component_key_paths, name), std::move(value));
}

const ir::PathMap* find_key_paths(const KeyPathTables& tables, const std::string& name) {
  const auto found = tables.find(name);
  return found == tables.end() ? nullptr : &found->second;
}

const Json* find_skeleton(const Skeletons& skeletons, const std::string& name) {
  const auto found = skeletons.find(name);
  return found == skeletons.end() ? nullptr : &found->second;
}

Json remap_with(const ir::PathMap* table, Json value) {
  return table != nullptr ? ir::remap_keys(std::move(value), *table) : std::move(value);
}

Json merge_with(const Json* skeleton, Json value) {
  return merge_into_skeleton(skeleton != nullptr ? *skeleton : Json::object(), std::move(value));
}

}  // namespace tolvane::protocol
