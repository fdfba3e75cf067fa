#include "protocol/orchestrator_components.h"

#include <cstddef>
#include <utility>

#include "json/access.h"

namespace tolvane::protocol {
namespace {

// Children lists come from model output: a chain of instances each naming the next would
// otherwise nest (and recurse) as deep as the answer is long.
constexpr std::size_t kMaxTreeDepth = 128;

Json action_reference(const Json& action) {
  if (action.is_string()) return Json{{"name", action}};
  const std::string* kind = json::string_member(action, "__kind");
  if (kind == nullptr || *kind != "call") return action;
  Json out = Json::object();
  if (const Json* name = json::member(action, "name")) out["name"] = *name;
  if (const Json* args = json::member(action, "args")) out["args"] = *args;
  return out;
}

std::optional<Json> tree_at(const std::string& root, const ComponentRegistry& registry,
                            std::unordered_set<std::string>& visited, std::size_t depth) {
  if (depth >= kMaxTreeDepth) return std::nullopt;
  if (!visited.insert(root).second) return std::nullopt;
  const auto found = registry.find(root);
  if (found == registry.end()) return std::nullopt;
  Json value = found->second;
  Json* children = json::member(value, "children");
  if (children == nullptr || !children->is_array()) return value;
  Json expanded = Json::array();
  for (const Json& child : *children) {
    if (!child.is_string()) {
      expanded.push_back(child);
      continue;
    }
    std::optional<Json> subtree =
        tree_at(child.get_ref<const std::string&>(), registry, visited, depth + 1);
    if (subtree) expanded.push_back(std::move(*subtree));
  }
  *children = std::move(expanded);
  return value;
}

}  // namespace

Json build_component_value(const std::string& name, const std::string& c_id, Json body) {
  Json out = Json::object();
  out["type"] = name;
  out["c_id"] = c_id;
  if (Json* props = json::member(body, "props")) out["props"] = std::move(*props);
  if (Json* action = json::member(body, "action")) {
    if (action->is_object()) {
      Json actions = Json::object();
      for (const auto& [key, target] : action->items()) actions[key] = action_reference(target);
      out["action"] = std::move(actions);
    } else {
      out["action"] = std::move(*action);
    }
  }
  if (Json* children = json::member(body, "children")) out["children"] = std::move(*children);
  return out;
}

std::optional<Json> build_component_tree(const std::string& root, const ComponentRegistry& registry,
                                         std::unordered_set<std::string>& visited) {
  return tree_at(root, registry, visited, 0);
}

}  // namespace tolvane::protocol
