/*
 * Checks how IR type nodes become type text such as "{ id: number, tags: string[] }". Primitive
 * names are lower-cased and folded into a few kinds, and arrays, unions and objects are written in
 * that compact form. Reference nodes are expanded through a TypeTable read by read_document. The
 * ExpansionSet handed to render_type_node carries the names under expansion and the current depth,
 * and each walk must leave it empty. Properties are rendered with render_property_type and written
 * back to JSON with properties_to_json_value and to_json_value, and a final test shows that chains
 * longer than kMaxTypeDepth are cut off.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ir/reader.h"
#include "ir/type_text.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::ir {
namespace {

// On a parse failure the test is marked failed and a null Json is returned, which renders as
// "any", so the remaining rows still run.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// The named types the rows refer to, read as the IR reader reads "types". Map order is the
// order of the text, so expansions are deterministic here.
TypeTable sample_types() {
  // Each entry serves a reference case: Node refers to itself, A and B refer to each other, Pair
  // refers twice to Leaf, and Empty has no members. Names like "Missing" and lower-case "user" are
  // deliberately absent.
  auto types = read_document<TypeTable>(R"({
    "User": {"isOutput": false, "properties": {
        "name": {"type": "string", "optional": false},
        "age": {"type": "int", "optional": true, "description": "years"}}},
    "Node": {"isOutput": false, "properties": {
        "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
    "Leaf": {"isOutput": false, "properties": {"v": {"type": "Bool", "optional": false}}},
    "Pair": {"isOutput": false, "properties": {
        "left": {"type": {"type": "typeRef", "name": "Leaf"}, "optional": false},
        "right": {"type": {"type": "typeRef", "name": "Leaf"}, "optional": false}}},
    "Empty": {"isOutput": true, "properties": {}},
    "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
    "B": {"isOutput": false, "properties": {"a": {"type": {"type": "typeRef", "name": "A"}, "optional": false}}}
  })");
  EXPECT_TRUE(types.has_value());
  return types ? std::move(*types) : TypeTable();
}

TEST(IrTypeText, PrimitiveNamesAreLowerCasedAndNormalised) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Several spellings fold to one kind: INT and Float become number, Bool and BOOLEAN become
  // boolean, while integer stays integer. An empty name stays empty.
  const Case cases[] = {
      {"string", "string"}, {"String", "string"}, {"INT", "number"},   {"Float", "number"},
      {"number", "number"}, {"Bool", "boolean"},  {"BOOLEAN", "boolean"}, {"UUID", "uuid"},
      {"Date", "date"},     {"integer", "integer"}, {"", ""},
      // Full Unicode lower-casing, not ASCII only.
      {"ÄRGER", "ärger"},   {"ΣΑΣ", "σας"},       {"İNT", "i\u0307nt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(primitive_type_name(c.text), c.expected) << c.text;
  }
}

TEST(IrTypeText, NodesWithoutTable) {
  struct Case {
    std::string_view node;
    std::string_view expected;
  };
  // The rows cover the fallbacks. An array without "items" is the word array, but null items give
  // any[]. A union whose options are not an array is the word union, and one with empty options is
  // empty text. Any node that is neither a string nor an object with a usable "type" is any. A
  // "type" that is itself an object is followed again, so three nested levels around Date still
  // give date. A union inside an array is written without parentheses.
  const Case cases[] = {
      {R"("String")", "string"},
      {R"({"type": "array", "items": "int"})", "number[]"},
      {R"({"type": "array", "items": null})", "any[]"},
      {R"({"type": "array"})", "array"},
      {R"({"type": "union", "options": ["string", {"type": "array", "items": "number"}]})",
       "string | number[]"},
      {R"({"type": "array", "items": {"type": "union", "options": ["a", "b"]}})", "a | b[]"},
      {R"({"type": "union", "options": []})", ""},
      {R"({"type": "union", "options": {}})", "union"},
      {R"({"type": "object", "properties": {"id": "int", "tags": {"type": "array", "items": "string"}}})",
       "{ id: number, tags: string[] }"},
      {R"({"type": "object", "properties": {}})", "{  }"},
      {R"({"type": "object"})", "object"},
      {R"({"type": "object", "properties": {"z": "string", "a": "bool"}})", "{ z: string, a: boolean }"},
      // A property in JSON form as a member: its "type" is followed, no mark, no description.
      {R"({"type": "object", "properties": {"p": {"type": "string", "optional": true, "description": "d"}}})",
       "{ p: string }"},
      {"null", "any"},
      {"true", "any"},
      {"3", "any"},
      {"[]", "any"},
      {R"({"kind": "x"})", "any"},
      {R"({"type": 5})", "any"},
      {R"({"type": {"type": "object", "properties": {"a": "string"}}})", "{ a: string }"},
      {R"({"type": {"type": {"type": "Date"}}})", "date"},
      {R"({"type": "UUID"})", "uuid"},
      {R"({"type": "typeRef"})", "typeref"},
      {R"({"type": "typeRef", "name": 7})", "typeref"},
      // Without a table a reference keeps its name as written.
      {R"({"type": "typeRef", "name": "MyType"})", "MyType"},
      {R"({"type": "array", "items": {"type": "typeRef", "name": "User"}})", "User[]"},
  };
  for (const Case& c : cases) {
    // A fresh set for each row keeps names from one row from marking another row's references as
    // recursive.
    ExpansionSet expanding;
    EXPECT_EQ(render_type_node(parse(c.node), nullptr, expanding), c.expected) << c.node;
    // Without a table nothing is expanded, so no name is ever added to the set.
    EXPECT_TRUE(expanding.names.empty()) << c.node;
  }
}

TEST(IrTypeText, ReferencesExpandToDeclaredMembers) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view node;
    std::string_view expected;
  };
  // Expanding Node puts Node in the set, so its inner reference stays a bare name; A expands B,
  // whose reference back to A is then a name. The set holds only the current path, so Pair's two
  // Leaf siblings are both written out. Lookup is by exact key, so Missing and user stay names.
  const Case cases[] = {
      {R"({"type": "typeRef", "name": "User"})", "{ name: string, age: number }"},
      // A type inside its own expansion is its bare name.
      {R"({"type": "typeRef", "name": "Node"})", "{ next: Node }"},
      {R"({"type": "typeRef", "name": "A"})", "{ b: { a: A } }"},
      {R"({"type": "typeRef", "name": "B"})", "{ a: { b: B } }"},
      // Siblings referring to the same type are both written out.
      {R"({"type": "typeRef", "name": "Pair"})", "{ left: { v: boolean }, right: { v: boolean } }"},
      {R"({"type": "typeRef", "name": "Empty"})", "{  }"},
      {R"({"type": "typeRef", "name": "Missing"})", "Missing"},
      {R"({"type": "typeRef", "name": "user"})", "user"},
      {R"({"type": "array", "items": {"type": "typeRef", "name": "Node"}})", "{ next: Node }[]"},
      {R"({"type": "union", "options": [{"type": "typeRef", "name": "Leaf"}, {"type": "typeRef", "name": "Leaf"}]})",
       "{ v: boolean } | { v: boolean }"},
  };
  for (const Case& c : cases) {
    ExpansionSet expanding;
    EXPECT_EQ(render_type_node(parse(c.node), &types, expanding), c.expected) << c.node;
    // After each row the set must be unwound to no names and depth 0; a leftover entry would turn
    // a later sibling into a bare name.
    EXPECT_TRUE(expanding.names.empty()) << c.node;
    EXPECT_EQ(expanding.depth, 0u) << c.node;
  }
}

TEST(IrTypeText, PropertyType) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view property;
    std::string_view expected;
  };
  // The property's "type" member is what gets rendered, and a typeRef written directly is still
  // expanded. A node whose "type" is the plain string object or array is read as a property of
  // that kind, so only the word comes out. A missing or null type, or an array value, gives any,
  // and a bare string is a primitive name.
  const Case cases[] = {
      {R"({"type": "string", "optional": true, "description": "x"})", "string"},
      {R"({"type": "typeRef", "name": "User"})", "{ name: string, age: number }"},
      {R"({"type": {"type": "typeRef", "name": "Node"}, "optional": false})", "{ next: Node }"},
      {R"({"optional": true})", "any"},
      // A bare object node is not a property: only its kind word is read.
      {R"({"type": "object", "properties": {"a": "string"}})", "object"},
      {R"({"type": "array", "items": "string"})", "array"},
      {R"({"type": {"type": "object", "properties": {"a": "string"}}, "optional": false})", "{ a: string }"},
      {R"({"type": null, "optional": true})", "any"},
      {R"("INT")", "number"},
      {"[1]", "any"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_property_type(parse(c.property), &types), c.expected) << c.property;
  }
}

TEST(IrTypeText, PropertyJsonForms) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view type_name;
    std::string_view expected;
  };
  // Each property is written with all three keys, and a missing description is written as null.
  // Members appear in the table's order, and an empty map gives {}.
  const Case cases[] = {
      {"User",
       R"({"name":{"type":"string","optional":false,"description":null},)"
       R"("age":{"type":"int","optional":true,"description":"years"}})"},
      {"Node", R"({"next":{"type":{"type":"typeRef","name":"Node"},"optional":true,"description":null}})"},
      {"Empty", "{}"},
  };
  for (const Case& c : cases) {
    // find is not checked against end because all three names are keys of sample_types.
    const TypeDeclIR& declared = types.find(c.type_name)->second;
    EXPECT_EQ(json::compact(properties_to_json_value(declared.properties)), c.expected) << c.type_name;
  }
  // An empty description string is kept as "", unlike the absent descriptions above, which become
  // null.
  EXPECT_EQ(json::compact(to_json_value(TypePropertyIR{Json(nullptr), false, ""})),
            R"({"type":null,"optional":false,"description":""})");
}

// Reference chains through distinct types, and nodes built deeper than any IR text could be,
// stop at the depth limit instead of exhausting the stack.
TEST(IrTypeText, DeepNestingStopsAtTheLimit) {
  // Builds T0 -> T1 -> ... with 3 * kMaxTypeDepth declared types, each having one member n; the
  // last reference names an undeclared type.
  TypeTable chain;
  const std::size_t length = 3 * kMaxTypeDepth;
  for (std::size_t i = 0; i < length; ++i) {
    TypeDeclIR declared;
    declared.properties.insert_or_assign(
        "n", TypePropertyIR{Json{{"type", "typeRef"}, {"name", "T" + std::to_string(i + 1)}}, false,
                            std::nullopt});
    chain.insert_or_assign("T" + std::to_string(i), std::move(declared));
  }
  std::string expected;
  // The expected text has kMaxTypeDepth openings, then the reference at that depth as a bare name,
  // then as many closings. With a limit of 2 this would be "{ n: { n: T2 } }".
  for (std::size_t i = 0; i < kMaxTypeDepth; ++i) expected += "{ n: ";
  expected += "T" + std::to_string(kMaxTypeDepth);
  for (std::size_t i = 0; i < kMaxTypeDepth; ++i) expected += " }";
  EXPECT_EQ(render_property_type(Json{{"type", "typeRef"}, {"name", "T0"}}, &chain), expected);

  Json deep = "int";
  // Building from the inside out, with each level moved into the next, needs no recursion.
  for (std::size_t i = 0; i < length; ++i) deep = Json{{"type", "array"}, {"items", std::move(deep)}};
  std::string deep_expected = "any";
  // Past the limit the rest of the node is written as any, so the int at the bottom never appears;
  // each level reached adds one "[]".
  for (std::size_t i = 0; i < kMaxTypeDepth; ++i) deep_expected += "[]";
  ExpansionSet expanding;
  EXPECT_EQ(render_type_node(deep, nullptr, expanding), deep_expected);
}

}  // namespace
}  // namespace tolvane::ir
