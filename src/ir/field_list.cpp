/*
 * Turns property declarations into flat lists of leaf field descriptors, one per leaf, each with a
 * unique joined name and its full key path. The public entry points pick a property map out of an
 * input or output declaration and pass it to flatten. flatten builds one Flattening, which walks
 * the map depth first in byte-sorted key order. The walk keeps the current key path and a stack of
 * declared type names being expanded. Nested maps come from find_nested_properties, either inline
 * "properties" or a reference resolved through the TypeTable. One ExpansionSet budget is spent
 * both by the walk's named-type expansions and by render_property_type for leaf type texts, so
 * callers that want a shared limit pass one budget to several flattenings.
 */
#include "ir/field_list.h"

#include "json/access.h"
#include <algorithm>
#include <unordered_set>
#include <utility>

namespace tolvane::ir {
namespace {

using json::member;
using json::string_member;

// False when string_member finds no text under the key, so a non-string value never matches.
bool has_text(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* text = string_member(object, key);
  return text != nullptr && *text == expected;
}

// A "properties" member that is not an object makes the node a leaf, not an empty map. The type
// name stays empty, so inline objects never count for the recursion check or the budget.
std::optional<NestedProperties> own_properties(const Json& node) {
  const Json* properties = member(node, "properties");
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  return NestedProperties{*properties, std::nullopt};
}

// The properties of the declared type that the reference node `node` names.
std::optional<NestedProperties> referenced_properties(const Json& node, const TypeTable* types) {
  // A reference with no name, no table, or a name the table lacks is a leaf.
  const std::string* name = string_member(node, "name");
  if (name == nullptr || types == nullptr) return std::nullopt;
  const auto declared = types->find(*name);
  if (declared == types->end()) return std::nullopt;
  // The type name travels with the properties so the walk can tell when the type repeats on its
  // own path.
  return NestedProperties{properties_to_json_value(declared->second.properties), *name};
}

// The keys of an object in ascending byte order (std::string compares as unsigned bytes).
std::vector<const std::string*> sorted_keys(const Json& object) {
  std::vector<const std::string*> keys;
  keys.reserve(object.size());
  // The pointers point at the object's own keys, so they stay valid only while the object is left
  // unchanged, as it is during the walk.
  for (const auto& entry : object.items()) keys.push_back(&entry.key());
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return keys;
}

// For example, {"addr", "city"} gives "addr_city", and a one-key path gives the key itself.
std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '_';
    out += path[i];
  }
  return out;
}

// One flattening: the fields found so far, the flat names used in this list, the key path and
// the declared types being expanded along it.
class Flattening {
 public:
  // Only a reference to the budget is kept, so the budget must outlive the flattening.
  Flattening(const TypeTable* types, ExpansionSet& budget) : types_(types), budget_(budget) {}

  // The push and pop bracket exactly one level, so expanding_ holds only the types on the current
  // path. Sibling keys may therefore expand the same type again.
  void walk_nested(const NestedProperties& nested, bool inherited) {
    if (nested.type_name) expanding_.push_back(*nested.type_name);
    walk_map(nested.properties, inherited);
    if (nested.type_name) expanding_.pop_back();
  }

  // Callable only on an rvalue, since it moves the list out; it is called once, after the walk.
  std::vector<FieldDescriptor> take() && { return std::move(fields_); }

 private:
  void walk_map(const Json& properties, bool inherited) {
    for (const std::string* key : sorted_keys(properties)) {
      path_.push_back(*key);
      // The key was taken from this same object, so find always succeeds here.
      walk(properties.find(*key).value(), inherited);
      path_.pop_back();
    }
  }

  void walk(const Json& value, bool inherited) {
    const Json* flag = member(value, "optional");
    // Optionality is inherited downward: once an ancestor is optional, every leaf beneath it is
    // too. A flag counts only when it is boolean true, so "optional": "yes" is ignored.
    const bool optional = inherited || (flag != nullptr && flag->is_boolean() && flag->get<bool>());
    // path_ already includes the current key, so a value reached through kMaxTypeDepth keys is a
    // leaf even when it is an object.
    if (path_.size() < kMaxTypeDepth) {
      const std::optional<NestedProperties> nested = find_nested_properties(value, types_);
      // A type that contains itself would add a level for ever: its repeat is a leaf.
      // So does any named type once the expansion budget is spent.
      if (nested && !(nested->type_name &&
                      (on_path(*nested->type_name) || !budget_.take_expansion()))) {
        // on_path is tested first, so a self-repeat spends no budget. Inline objects have no type
        // name and expand without touching the budget.
        walk_nested(*nested, optional);
        return;
      }
    }
    add_leaf(value, optional);
  }

  bool on_path(const std::string& name) const {
    return std::find(expanding_.begin(), expanding_.end(), name) != expanding_.end();
  }

  void add_leaf(const Json& value, bool optional) {
    const std::string base = joined_path(path_);
    std::string name = base;
    // Names can collide. Key "a" holding "b", and a sibling key "a_b", both give "a_b". Because
    // "a" sorts first, its leaf keeps "a_b" and the literal key becomes "a_b__2". The loop keeps
    // counting past any suffixed name already taken.
    for (std::size_t n = 2; used_.contains(name); ++n) name = base + "__" + std::to_string(n);
    used_.insert(name);
    std::optional<std::string> description;
    if (const std::string* text = string_member(value, "description")) description = *text;
    // The descriptor gets a copy of the full key path, and render_property_type spends from the
    // same budget as the walk.
    fields_.push_back(FieldDescriptor{std::move(name), path_,
                                      render_property_type(value, types_, budget_),
                                      std::move(description), optional});
  }

  const TypeTable* types_;
  std::vector<FieldDescriptor> fields_;
  // Holds the names used by this list only; each flattening starts with none used.
  std::unordered_set<std::string> used_;
  std::vector<std::string> path_;
  // The declared types being expanded along path_, innermost last.
  std::vector<std::string> expanding_;
  ExpansionSet& budget_;  // only its expansion count: flattening and leaf texts share one budget
};

std::vector<FieldDescriptor> flatten(const NestedProperties& nested, const TypeTable* types,
                                     ExpansionSet& budget) {
  Flattening flattening(types, budget);
  // The top level starts as not optional; only flags met on the way make leaves optional.
  flattening.walk_nested(nested, false);
  return std::move(flattening).take();
}

// This form gives each call a fresh budget, shared by nobody else.
std::vector<FieldDescriptor> flatten(const NestedProperties& nested, const TypeTable* types) {
  ExpansionSet budget;
  return flatten(nested, types, budget);
}

std::vector<FieldDescriptor> flatten_properties(const Json& properties, const TypeTable* types,
                                                ExpansionSet& budget) {
  // A non-object property map yields no fields rather than one leaf.
  if (!properties.is_object()) return {};
  return flatten(NestedProperties{properties, std::nullopt}, types, budget);
}

// Keeps the source object's key order. An empty excluded_key compares unequal to every key, so
// only annotation keys are dropped.
Json entries_without(const Json& object, std::optional<std::string_view> excluded_key) {
  Json out = Json::object();
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (is_annotation_key(key) || key == excluded_key) continue;
    out[key] = value;
  }
  return out;
}

// An object-valued "properties" wins. Otherwise the "type" value is searched, to at most
// kMaxTypeDepth levels, and a non-empty result is taken. Failing both, the value's own
// non-annotation entries, "type" included, stand as the map.
Json collect_type_refs_at(const Json& value, std::size_t depth) {
  if (!value.is_object()) return Json::object();
  if (const Json* properties = member(value, "properties"); properties && properties->is_object()) {
    return *properties;
  }
  if (const Json* type = member(value, "type"); type && depth < kMaxTypeDepth) {
    Json found = collect_type_refs_at(*type, depth + 1);
    if (!found.empty()) return found;
  }
  return non_annotation_entries(value);
}

// An input declaration that yields no structure is the single text field "input", not optional.
FieldDescriptor default_input_field() { return {"input", {"input"}, "string", std::nullopt, false}; }

}  // namespace

// For example, "@id" and "__variants" are annotations, while "_x" and "" are not.
bool is_annotation_key(std::string_view key) {
  return key.starts_with('@') || (key.size() >= 2 && key.starts_with("__"));
}

Json non_annotation_entries(const Json& object) { return entries_without(object, std::nullopt); }

Json declared_field_entries(const Json& object) { return entries_without(object, "kind"); }

// A string "type" makes the value itself the object or reference node. Otherwise the node under
// "type" is checked for the same two kinds. For a bare reference, the "name" is read from the
// value itself.
std::optional<NestedProperties> find_nested_properties(const Json& value, const TypeTable* types) {
  const Json* type = member(value, "type");
  if (type == nullptr) return std::nullopt;
  if (type->is_string()) {
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "object") return own_properties(value);
    if (kind == "typeRef") return referenced_properties(value, types);
    return std::nullopt;
  }
  if (has_text(*type, "type", "object")) return own_properties(*type);
  if (has_text(*type, "type", "typeRef")) return referenced_properties(*type, types);
  return std::nullopt;
}

std::optional<Json> nested_properties_of(const Json& value, const TypeTable* types) {
  std::optional<NestedProperties> nested = find_nested_properties(value, types);
  if (!nested) return std::nullopt;
  // Only the map is returned; the type name the properties came from is dropped.
  return std::move(nested->properties);
}

std::vector<FieldDescriptor> render_named_types(const Json& properties, const TypeTable* types) {
  ExpansionSet budget;
  return flatten_properties(properties, types, budget);
}

Json collect_type_refs(const Json& value) { return collect_type_refs_at(value, 0); }

// Checked in order: a "properties" kind with "fields"; then a "direct" kind with "type"; then the
// declaration as an object type itself; then its own entries without "kind" and annotations. A
// matching kind whose member is missing falls through to the later checks. Each branch gets a
// fresh budget.
std::vector<FieldDescriptor> collect_declared_schemas(const Json* schema, const TypeTable* types) {
  if (schema == nullptr || schema->is_null()) return {default_input_field()};
  const Json& declared = *schema;
  if (has_text(declared, "kind", "properties")) {
    if (const Json* fields = member(declared, "fields")) return render_named_types(*fields, types);
  } else if (has_text(declared, "kind", "direct")) {
    if (const Json* type = member(declared, "type")) {
      if (auto nested = find_nested_properties(*type, types)) return flatten(*nested, types);
      FieldDescriptor field = default_input_field();
      // A direct type that is not an object keeps the "input" name but takes that type's text and
      // the declaration's description.
      field.type_text = render_property_type(*type, types);
      if (const std::string* text = string_member(declared, "description")) field.description = *text;
      return {std::move(field)};
    }
  }
  if (auto nested = find_nested_properties(declared, types)) return flatten(*nested, types);
  if (!declared.is_object()) return {};
  const Json own = declared_field_entries(declared);
  if (own.empty()) return {};
  return render_named_types(own, types);
}

OutputSchemas collect_output_schemas(const Json& output, const TypeTable* types) {
  OutputSchemas schemas;
  // A "__variants" member that is not an object is ignored. The whole output is then read as one
  // schema, and collect_type_refs drops the annotation key.
  const Json* variants = member(output, "__variants");
  if (variants != nullptr && variants->is_object()) {
    ExpansionSet budget;
    // Variants are visited in the object's order and all spend from one budget, so later variants
    // may get leaves where earlier ones expanded.
    for (const auto& [name, variant] : variants->items()) {
      std::vector<FieldDescriptor> fields =
          flatten_properties(collect_type_refs(variant), types, budget);
      if (!fields.empty()) schemas.insert_or_assign(name, std::move(fields));
    }
    return schemas;
  }
  std::vector<FieldDescriptor> fields = render_named_types(collect_type_refs(output), types);
  if (!fields.empty()) schemas.insert_or_assign("Output", std::move(fields));
  return schemas;
}

}  // namespace tolvane::ir
