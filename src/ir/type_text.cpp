/*
 * Renders JSON type nodes as one-line type text. render_type_node counts depth in the shared
 * ExpansionSet and hands off to render_node, which follows nested "type" members until it reaches
 * a kind word. render_kind builds objects, arrays and unions by calling back into
 * render_type_node, and resolves typeRef nodes through render_reference, which writes a declared
 * type's members while its name sits on the path. render_property_type gives each property a fresh
 * path and depth but carries the expansion count in from and back out to the caller's budget.
 */
#include "ir/type_text.h"

#include <algorithm>
#include <utility>

#include "json/access.h"
#include "text/lowercase.h"

namespace tolvane::ir {
namespace {

using json::member;
using json::string_member;

constexpr std::string_view kAny = "any";

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string braced(const std::vector<std::string>& members) {
  // An empty member list still gets both blanks: "{  }".
  return "{ " + join(members, ", ") + " }";
}

// A declared type written out as its members; a name already being expanded on this path, or
// one the table lacks, stays a bare name.
std::string render_reference(const std::string& name, const TypeTable* types,
                             ExpansionSet& expanding) {
  // A type met inside its own expansion stays bare: declared Node with member next referring to
  // Node reads "{ next: Node }".
  if (expanding.contains(name) || types == nullptr) return name;
  const auto declared = types->find(name);
  // The budget is spent only after the lookup succeeds, so names missing from the table cost
  // nothing. Once the budget is used up, even a known type stays a bare name.
  if (declared == types->end() || !expanding.take_expansion()) return name;
  // The name stays on the path only while its own members render. Two sibling references to the
  // same type therefore both expand; only a reference inside the expansion is cut.
  expanding.names.push_back(name);
  std::vector<std::string> members;
  members.reserve(declared->second.properties.size());
  // A property's JSON form renders as its "type" node, so the node is rendered directly.
  for (const auto& [key, property] : declared->second.properties) {
    members.push_back(key + ": " + render_type_node(property.type, types, expanding));
  }
  expanding.names.pop_back();
  return braced(members);
}

// An object node whose "type" is the text `kind`.
std::string render_kind(const Json& node, const std::string& kind, const TypeTable* types,
                        ExpansionSet& expanding) {
  // When the member a kind needs is missing or of the wrong shape, the branch falls through to the
  // kind word. For example {"type":"array"} without items reads "array", and {"type":"typeRef"}
  // without a name reads "typeref".
  if (kind == "typeRef") {
    if (const std::string* name = string_member(node, "name")) {
      return render_reference(*name, types, expanding);
    }
  } else if (kind == "object") {
    const Json* properties = member(node, "properties");
    if (properties != nullptr && properties->is_object()) {
      return braced(render_object_members(*properties, types, expanding));
    }
  } else if (kind == "array") {
    // No parentheses: an array of a union reads "A | B[]".
    if (const Json* items = member(node, "items")) {
      return render_type_node(*items, types, expanding) + "[]";
    }
  } else if (kind == "union") {
    const Json* options = member(node, "options");
    if (options != nullptr && options->is_array()) {
      std::vector<std::string> texts;
      // Options render in array order with the same path and depth, and repeats are kept, so two
      // equal options print twice.
      for (const Json& option : *options) texts.push_back(render_type_node(option, types, expanding));
      return join(texts, " | ");
    }
  }
  // Any other kind reads as its normalised name: "Int" gives "number", "String" gives "string".
  return primitive_type_name(kind);
}

std::string render_node(const Json& node, const TypeTable* types, ExpansionSet& expanding) {
  // An object whose "type" is not a text stands for the type that value describes; following
  // it is a loop, bounded by the value's own nesting.
  const Json* current = &node;
  while (true) {
    // A bare string node is a primitive name, so "Float" reads "number".
    if (current->is_string()) return primitive_type_name(current->get_ref<const std::string&>());
    if (!current->is_object()) return std::string(kAny);
    const Json* type = member(*current, "type");
    if (type == nullptr) return std::string(kAny);
    if (type->is_string()) {
      return render_kind(*current, type->get_ref<const std::string&>(), types, expanding);
    }
    // A non-text "type" becomes the node itself. For {"type":{"type":"string"}} the second pass
    // returns "string". A type of 5 reads "any" on the next pass because it is neither a string
    // nor an object.
    current = type;
  }
}

// What a node reads as where the rendering stops descending.
std::string cut_off_text(const Json& node) {
  // At the cut-off no table lookup happens. A well-formed reference keeps its name, and every
  // other node, an object or array included, reads "any".
  if (node.is_object()) {
    const std::string* kind = string_member(node, "type");
    const std::string* name = string_member(node, "name");
    if (kind != nullptr && *kind == "typeRef" && name != nullptr) return *name;
  }
  return std::string(kAny);
}

}  // namespace

bool ExpansionSet::contains(std::string_view name) const {
  // A linear search over the current path, which holds at most kMaxTypeDepth names.
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string primitive_type_name(std::string_view text) {
  std::string lowered = text::to_lower(text);
  // For example "INT", "Float" and "Number" all become "number", while "Date" becomes "date".
  if (lowered == "int" || lowered == "float" || lowered == "number") return "number";
  if (lowered == "bool" || lowered == "boolean") return "boolean";
  return lowered;
}

std::string render_type_node(const Json& node, const TypeTable* types, ExpansionSet& expanding) {
  // Depth is checked before it is raised and lowered again afterwards, so siblings render at the
  // same depth. Only the length of the current chain counts toward the limit.
  if (expanding.depth >= kMaxTypeDepth) return cut_off_text(node);
  ++expanding.depth;
  std::string text = render_node(node, types, expanding);
  --expanding.depth;
  return text;
}

std::vector<std::string> render_object_members(const Json& members, const TypeTable* types,
                                               ExpansionSet& expanding) {
  std::vector<std::string> texts;
  // Returning early gives the caller an empty list, which braced writes as "{  }".
  if (!members.is_object()) return texts;
  texts.reserve(members.size());
  for (const auto& [key, value] : members.items()) {
    texts.push_back(key + ": " + render_type_node(value, types, expanding));
  }
  return texts;
}

std::string render_property_type(const Json& property, const TypeTable* types) {
  // A fresh budget per call, so each standalone property may spend the full kMaxTypeExpansions.
  ExpansionSet budget;
  return render_property_type(property, types, budget);
}

std::string render_property_type(const Json& property, const TypeTable* types,
                                 ExpansionSet& budget) {
  // Path and depth start empty for every property, and only the expansion count is carried over.
  // For example, if the first property expands 3 types, budget goes from 0 to 3 and the next
  // property starts counting at 3.
  ExpansionSet expanding;
  expanding.expansions = budget.expansions;
  const auto spend = [&](std::string text) {
    budget.expansions = expanding.expansions;
    return text;
  };
  if (property.is_object()) {
    const Json* type = member(property, "type");
    // A property whose "type" is the text "typeRef" is itself a reference node, e.g.
    // {"type":"typeRef","name":"User"}, so the whole property is rendered. Otherwise the "type"
    // member is the node, and {"type":"object",...} at this level reads "object".
    const bool bare_reference = type != nullptr && type->is_string() &&
                                type->get_ref<const std::string&>() == "typeRef";
    if (type != nullptr && !bare_reference) return spend(render_type_node(*type, types, expanding));
  }
  // Reached for a non-object property, or an object with no "type". A string "int" gives "number",
  // and an object without "type" gives "any".
  return spend(render_type_node(property, types, expanding));
}

Json to_json_value(const TypePropertyIR& property) {
  Json out = Json::object();
  out["type"] = property.type;
  out["optional"] = property.optional;
  // An absent description is stored as JSON null, so all three keys are always present.
  out["description"] = property.description ? Json(*property.description) : Json(nullptr);
  return out;
}

Json properties_to_json_value(const Map<TypePropertyIR>& properties) {
  Json out = Json::object();
  for (const auto& [name, property] : properties) out[name] = to_json_value(property);
  return out;
}

}  // namespace tolvane::ir
