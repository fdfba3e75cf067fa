/*
 * Tests the helpers that turn type declarations and JSON schema fragments into JSON: property
 * maps, key-filtered field maps, and descriptor trees. In these trees each leaf is the pending
 * marker, each array is an empty list, and named types are expanded through a type table. The
 * shared sample table includes a self-referencing Node and the mutually referencing A and B, so
 * the tests can check where expansion stops. Each test runs a table of cases and tags failures
 * with the case's name or input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "ir/reader.h"
#include "json/read.h"
#include "json/write.h"
#include "protocol/value_convert.h"

namespace tolvane::protocol {
namespace {

// The value every leaf field of a descriptor takes; expectations are built from its compact form.
constexpr std::string_view kPending = R"({"$state":"pending"})";

// Malformed input fails the current test, but an empty Json is still returned so the caller's own
// comparison runs and reports as well.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Addr has a required field without a description and an optional one with one. Node refers to
// itself, A and B refer to each other, and Empty has no properties.
ir::TypeTable sample_types() {
  auto types = ir::read_document<ir::TypeTable>(R"({
    "Addr": {"isOutput": false, "properties": {
        "zip": {"type": "string", "optional": false},
        "city": {"type": "string", "optional": true, "description": "town"}}},
    "Node": {"isOutput": false, "properties": {
        "value": {"type": "int", "optional": false},
        "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
    "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
    "B": {"isOutput": false, "properties": {"a": {"type": {"type": "typeRef", "name": "A"}, "optional": false}}},
    "Empty": {"isOutput": false, "properties": {}}
  })");
  EXPECT_TRUE(types.has_value());
  return types ? std::move(*types) : ir::TypeTable();
}

TEST(ProtocolValueConvert, PropertyJson) {
  const ir::TypeTable types = sample_types();
  struct Case {
    std::string_view type_name;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Addr",
       R"({"zip":{"type":"string","optional":false,"description":null},)"
       R"("city":{"type":"string","optional":true,"description":"town"}})"},
      {"Empty", "{}"},
  };
  for (const Case& c : cases) {
    // find is dereferenced unchecked, so every type_name in the cases must be declared in the
    // sample table.
    EXPECT_EQ(json::compact(property_map_json(types.find(c.type_name)->second.properties)), c.expected)
        << c.type_name;
  }
  // A missing description is written as null, and the type node is nested unchanged under "type".
  EXPECT_EQ(json::compact(type_property_json({Json{{"type", "array"}}, false, std::nullopt})),
            R"({"type":{"type":"array"},"optional":false,"description":null})");
}

TEST(ProtocolValueConvert, KeyFilters) {
  // Keys sit on either side of each filter: an "@" prefix, a "__" prefix and a bare "__", a single
  // underscore, "kind" against "Kind", the empty key, and "_raw" as a whole key, a prefix and a
  // suffix.
  const Json source = parse(
      R"({"@examples": [], "__variants": {}, "__": 0, "_single": 1, "a@b": 2, "_": 3, "kind": 4,
          "Kind": 5, "": 6, "_raw": 7, "_raw_x": 8, "Output_raw": 9})");
  const ir::TypeTable types = sample_types();
  struct Case {
    std::string_view builder;
    std::function<Json(const Json&)> build;
    std::string_view expected;
  };
  // Going by the expectations, schema_fields_json drops "@examples", "__variants", "__" and
  // "kind". descriptor_fields_json drops the first three but keeps "kind", mapping every kept key
  // to the pending marker. canonical_entries drops only "_raw".
  const Case cases[] = {
      {"schema_fields_json", [](const Json& j) { return schema_fields_json(j); },
       R"({"_single":1,"a@b":2,"_":3,"Kind":5,"":6,"_raw":7,"_raw_x":8,"Output_raw":9})"},
      {"descriptor_fields_json", [&](const Json& j) { return descriptor_fields_json(j, &types); },
       R"({"_single":{"$state":"pending"},"a@b":{"$state":"pending"},"_":{"$state":"pending"},)"
       R"("kind":{"$state":"pending"},"Kind":{"$state":"pending"},"":{"$state":"pending"},)"
       R"("_raw":{"$state":"pending"},"_raw_x":{"$state":"pending"},"Output_raw":{"$state":"pending"}})"},
      {"canonical_entries", [](const Json& j) { return canonical_entries(j); },
       R"({"@examples":[],"__variants":{},"__":0,"_single":1,"a@b":2,"_":3,"kind":4,"Kind":5,"":6,)"
       R"("_raw_x":8,"Output_raw":9})"},
      {"schema_fields_json of a non-object", [](const Json&) { return schema_fields_json(Json::array()); }, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(c.build(source)), c.expected) << c.builder;
  }
}

TEST(ProtocolValueConvert, TypeNodeDescriptor) {
  const ir::TypeTable types = sample_types();
  struct Case {
    std::string_view node;
    bool with_table;
    std::string expected;
  };
  const std::string p(kPending);
  // A string or null node is a leaf, and an array in either "type" position gives []. An object
  // without properties is a leaf, while one with properties recurses. A typeRef expands only with
  // a table and a declared name.
  const Case cases[] = {
      {R"("string")", true, p},
      {"null", true, p},
      {R"({"type": "array", "items": "string"})", true, "[]"},
      {R"({"type": {"type": "array", "items": "x"}, "optional": true})", true, "[]"},
      {R"({"type": "object"})", true, p},
      {R"({"type": "object", "properties": {"a": "string", "b": {"type": "array"}}})", true,
       R"({"a":)" + p + R"(,"b":[]})"},
      {R"({"type": {"type": "object", "properties": {"x": {"type": {"type": "object", "properties": {"y": "int"}}}}}})",
       true, R"({"x":{"y":)" + p + "}}"},
      {R"({"type": {"type": "typeRef", "name": "Addr"}})", true, R"({"zip":)" + p + R"(,"city":)" + p + "}"},
      {R"({"type": "typeRef", "name": "Addr"})", true, R"({"zip":)" + p + R"(,"city":)" + p + "}"},
      {R"({"type": "typeRef", "name": "Addr"})", false, p},
      {R"({"type": "typeRef", "name": "Missing"})", true, p},
      {R"({"type": "typeRef", "name": "Empty"})", true, "{}"},
      // A type met again on its own path is a plain field.
      {R"({"type": "typeRef", "name": "Node"})", true, R"({"value":)" + p + R"(,"next":)" + p + "}"},
      {R"({"type": "typeRef", "name": "A"})", true, R"({"b":{"a":)" + p + "}}"},
  };
  for (const Case& c : cases) {
    // Cases without a table pass nullptr, which leaves a typeRef as a leaf.
    EXPECT_EQ(json::compact(type_node_descriptor(parse(c.node), c.with_table ? &types : nullptr)), c.expected)
        << c.node;
  }
}

TEST(ProtocolValueConvert, DescriptorPropertiesKeepEveryKey) {
  const ir::TypeTable types = sample_types();
  // The "@x" key is kept here, although descriptor_fields_json drops "@examples".
  const Json properties = parse(R"({"@x": "string", "list": {"type": {"type": "array"}}, "home": {"type": {"type": "typeRef", "name": "Addr"}}})");
  EXPECT_EQ(json::compact(descriptor_properties_json(properties, &types)),
            R"({"@x":{"$state":"pending"},"list":[],"home":{"zip":{"$state":"pending"},"city":{"$state":"pending"}}})");
}

// More distinct declared types in a chain than the depth limit: the descriptor stops nesting.
TEST(ProtocolValueConvert, LongReferenceChainStopsAtTheLimit) {
  // Each Ti has a required field n referring to T(i+1), and the last refers to an undeclared name.
  // With three times the depth limit, every name on the path is distinct, so only the limit can
  // stop the nesting.
  ir::TypeTable chain;
  for (std::size_t i = 0; i < 3 * ir::kMaxTypeDepth; ++i) {
    ir::TypeDeclIR declared;
    declared.properties.insert_or_assign(
        "n", ir::TypePropertyIR{Json{{"type", "typeRef"}, {"name", "T" + std::to_string(i + 1)}}, false,
                                std::nullopt});
    chain.insert_or_assign("T" + std::to_string(i), std::move(declared));
  }
  const Json descriptor = type_node_descriptor(Json{{"type", "typeRef"}, {"name", "T0"}}, &chain);
  std::size_t levels = 0;
  const Json* current = &descriptor;
  // The walk stops at the first value without an "n" key, which the last check requires to be the
  // pending marker after exactly kMaxTypeDepth steps.
  while (current->contains("n")) {
    current = &(*current)["n"];
    ++levels;
  }
  EXPECT_EQ(levels, ir::kMaxTypeDepth);
  EXPECT_EQ(json::compact(*current), kPending);
}

}  // namespace
}  // namespace tolvane::protocol
