#pragma once
// One-line text of a type node, the notation the model reads in schemas: objects
// "{ a: string, b: number }", arrays "T[]", unions "A | B", and references to declared types
// written out as the declared type's members. Rendering never fails: a node of no known form
// reads "any".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ir/map.h"
#include "ir/type_decl.h"
#include "json/value.h"

namespace tolvane::ir {

// The agent's named types ("types"), looked up by exact name. Every rendering takes it as an
// optional pointer; without it no reference is resolved.
using TypeTable = Map<TypeDeclIR>;

// How deep one rendering or flattening may nest (members, items, options, expanded references)
// before it stops following. Type nodes read from the IR text are shallower than this on their
// own; only long chains of references to distinct declared types reach it.
inline constexpr std::size_t kMaxTypeDepth = 128;

// The declared types being expanded on the current path of one rendering, so that a type met
// again inside its own expansion is written as its bare name, and the current nesting depth.
// Starts empty for each rendering and is shared by its recursive calls.
struct ExpansionSet {
  std::vector<std::string> names;  // a path, never more than kMaxTypeDepth entries
  std::size_t depth = 0;

  bool contains(std::string_view name) const;
};

// The normalised primitive name: lower-cased (full Unicode), then "int", "float" and "number"
// give "number", "bool" and "boolean" give "boolean"; any other text stays lower-cased.
std::string primitive_type_name(std::string_view text);

// The text of a type node. A node nested deeper than kMaxTypeDepth reads "any", a reference
// there its bare name.
std::string render_type_node(const Json& node, const TypeTable* types, ExpansionSet& expanding);

// "name: T" for each member of `members` (member name to type node), in the object's order; the
// caller joins them with ", ". A non-object gives no member.
std::vector<std::string> render_object_members(const Json& members, const TypeTable* types,
                                               ExpansionSet& expanding);

// The type text of a property value: a property's "type" node, or a bare reference node. A bare
// object, array or union node (not under "type") reads as its kind word.
std::string render_property_type(const Json& property, const TypeTable* types);

// {"type": node, "optional": flag, "description": text or null}, keys in that order.
Json to_json_value(const TypePropertyIR& property);

// One member per property, in the declaration's map order, each property's JSON form.
Json properties_to_json_value(const Map<TypePropertyIR>& properties);

}  // namespace tolvane::ir
