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

// How many declared types one rendering (or one flattening, or one schema build) writes out in
// all. Types that each refer to the next one several times expand exponentially, so a small
// hostile definition could otherwise exhaust memory; past this budget a reference stays a leaf,
// as a repeated one does. Real definitions stay far below it.
inline constexpr std::size_t kMaxTypeExpansions = 10'000;

// The declared types being expanded on the current path of one rendering, so that a type met
// again inside its own expansion is written as its bare name, the current nesting depth, and
// the expansions spent. Starts empty for each rendering and is shared by its recursive calls.
struct ExpansionSet {
  std::vector<std::string> names;  // a path, never more than kMaxTypeDepth entries
  std::size_t depth = 0;
  std::size_t expansions = 0;

  bool contains(std::string_view name) const;
  // Spends one expansion of the budget; false once it is used up.
  bool take_expansion() {
    if (expansions >= kMaxTypeExpansions) return false;
    ++expansions;
    return true;
  }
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
// The same, spending the expansion budget of `budget` (its path and depth are not used).
std::string render_property_type(const Json& property, const TypeTable* types,
                                 ExpansionSet& budget);

// {"type": node, "optional": flag, "description": text or null}, keys in that order.
Json to_json_value(const TypePropertyIR& property);

// One member per property, in the declaration's map order, each property's JSON form.
Json properties_to_json_value(const Map<TypePropertyIR>& properties);

}  // namespace tolvane::ir
