/*
 * Tests the conversion of IR type nodes into JSON Schema for native provider calls. sample_types
 * builds one type table holding a flat type, a self-referring type, two types that refer to each
 * other, a type that uses another twice, and an empty type; most tests resolve references against
 * it. The tests cover single values, type nodes, property maps, named types, declared properties,
 * agent output and helper input, mostly by comparing compact JSON text for tables of cases. One
 * test builds inputs deeper than the depth limit to check that the walk stays bounded.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ir/reader.h"
#include "ir/type_text.h"
#include "json/read.h"
#include "json/write.h"
#include "providers/native_schema.h"

namespace tolvane::providers {
namespace {

// A parse failure records a failure naming the text and yields a default Json, so the case still
// runs and reports its own mismatch.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Node's next refers back to Node, A and B refer to each other, and Pair uses Addr for both of its
// fields; these drive the recursion cases below.
ir::TypeTable sample_types() {
  auto types = ir::read_document<ir::TypeTable>(R"({
    "Addr": {"isOutput": false, "properties": {
        "city": {"type": "string", "optional": false},
        "zip": {"type": "string", "optional": true, "description": "postal code"}}},
    "Node": {"isOutput": false, "properties": {
        "value": {"type": "int", "optional": false},
        "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
    "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
    "B": {"isOutput": false, "properties": {"a": {"type": {"type": "typeRef", "name": "A"}, "optional": false}}},
    "Pair": {"isOutput": false, "properties": {
        "first": {"type": {"type": "typeRef", "name": "Addr"}, "optional": false},
        "second": {"type": {"type": "typeRef", "name": "Addr"}, "optional": false}}},
    "Empty": {"isOutput": false, "properties": {}}
  })");
  EXPECT_TRUE(types.has_value());
  return types ? std::move(*types) : ir::TypeTable();
}

// Addr's schema under strict, with and without a description added after it.
constexpr std::string_view kAddr =
    R"({"type":"object","properties":{"city":{"type":"string"},)"
    R"("zip":{"type":["string","null"],"description":"postal code"}},)"
    R"("required":["city","zip"],"additionalProperties":false})";
// Differs from kNoProperties only by the empty required list: the helper input fallbacks produce
// this one, while an empty or unusable property map produces kNoProperties.
constexpr std::string_view kEmptyObjectSchema =
    R"({"type":"object","properties":{},"required":[],"additionalProperties":false})";
constexpr std::string_view kNoProperties = R"({"type":"object","properties":{},"additionalProperties":false})";

// Booleans map to boolean and integers to integer, while 1.0 still maps to number, so the choice
// follows how the parsed value is stored rather than whether it has a fraction; null, strings,
// arrays and objects fall back to string.
TEST(ProvidersNativeSchema, ValueTypeName) {
  struct Case {
    std::string_view value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"true", "boolean"}, {"1.5", "number"},  {"1.0", "number"},  {"-3", "integer"},
      {"3", "integer"},    {"null", "string"}, {"\"x\"", "string"}, {"[1]", "string"},
      {"{}", "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_type_name(parse(c.value)), c.expected) << c.value;
}

// A bare string node is a primitive name: int, float and number become number, bool and boolean
// become boolean, any becomes the empty schema, and an unknown name such as Int passes through. In
// object form, a type string that names no structured kind, such as int, is copied as is. Literals
// and unions take their type from value_type_name of the value or of the first option, a type
// holding an object is unwrapped, and null, numbers, arrays and nodes without a kind give the
// empty schema. An unresolvable reference gives a bare object.
TEST(ProvidersNativeSchema, TypeNodes) {
  const ir::TypeTable types = sample_types();
  struct Case {
    std::string_view node;
    std::string expected;
  };
  const Case cases[] = {
      {R"("any")", "{}"},
      {R"("int")", R"({"type":"number"})"},
      {R"("float")", R"({"type":"number"})"},
      {R"("number")", R"({"type":"number"})"},
      {R"("bool")", R"({"type":"boolean"})"},
      {R"("boolean")", R"({"type":"boolean"})"},
      {R"("string")", R"({"type":"string"})"},
      {R"("integer")", R"({"type":"integer"})"},
      {R"("Int")", R"({"type":"Int"})"},
      {R"({"type":"int"})", R"({"type":"int"})"},
      {R"({"type":"any"})", R"({"type":"any"})"},
      {R"({"type":"literal","value":"a"})", R"({"type":"string","enum":["a"]})"},
      {R"({"type":"literal","value":3})", R"({"type":"integer","enum":[3]})"},
      {R"({"type":"literal"})", R"({"type":"string","enum":[null]})"},
      {R"({"type":"union","options":["a","b"]})", R"({"type":"string","enum":["a","b"]})"},
      {R"({"type":"union","options":[-1,"a"]})", R"({"type":"integer","enum":[-1,"a"]})"},
      {R"({"type":"union","options":[1.5]})", R"({"type":"number","enum":[1.5]})"},
      {R"({"type":"union","options":[false,true]})", R"({"type":"boolean","enum":[false,true]})"},
      {R"({"type":"union","options":[{"k":1},null]})", R"({"type":"string","enum":[{"k":1},null]})"},
      {R"({"type":"union","options":["int","string"]})", R"({"type":"string","enum":["int","string"]})"},
      {R"({"type":"union","options":[]})", "{}"},
      {R"({"type":"union"})", "{}"},
      {R"({"type":"array"})", R"({"type":"array","items":{}})"},
      {R"({"type":"array","items":"int"})", R"({"type":"array","items":{"type":"number"}})"},
      {R"({"type":"array","items":{"type":"array","items":"any"}})",
       R"({"type":"array","items":{"type":"array","items":{}}})"},
      {R"({"type":"object"})", R"({"type":"object","additionalProperties":false})"},
      {R"({"type":"object","properties":[]})", R"({"type":"object","additionalProperties":false})"},
      {R"({"type":"object","properties":{}})", std::string(kNoProperties)},
      {R"({"type":"object","properties":{"a":{"type":"string","optional":true}}})",
       R"({"type":"object","properties":{"a":{"type":["string","null"]}},"required":["a"],"additionalProperties":false})"},
      {R"({"type":{"type":"literal","value":true}})", R"({"type":"boolean","enum":[true]})"},
      {R"({"type":{"type":{"type":"array"}}})", R"({"type":"array","items":{}})"},
      {R"({"type":{"name":"x"}})", "{}"},
      {R"({"name":"x"})", "{}"},
      {"null", "{}"},
      {"5", "{}"},
      {"true", "{}"},
      {R"(["string"])", "{}"},
      {R"({"type":"typeRef","name":"Addr"})", std::string(kAddr)},
      {R"({"type":{"type":"typeRef","name":"Empty"}})", std::string(kNoProperties)},
      {R"({"type":"typeRef","name":"Missing"})", R"({"type":"object"})"},
      {R"({"type":"typeRef"})", R"({"type":"object"})"},
      {R"({"type":"typeRef","name":7})", R"({"type":"object"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(type_node_schema(parse(c.node), &types, true)), c.expected) << c.node;
  }
  // Without a type table, any reference stays a bare object, even one to a declared name.
  EXPECT_EQ(json::compact(type_node_schema(parse(R"({"type":"typeRef","name":"Addr"})"), nullptr, true)),
            R"({"type":"object"})");
}

// Strict lists every property in required and adds null to the type of optional ones, so string
// becomes [string, null]. Non-strict leaves the type alone and omits optional properties from
// required, and drops required altogether when nothing is left in it.
TEST(ProvidersNativeSchema, PropertiesStrictAndNot) {
  const ir::TypeTable types = sample_types();
  struct Case {
    std::string_view properties;
    bool strict;
    std::string expected;
  };
  // A non-boolean optional flag counts as not optional, a non-string description is dropped, an
  // entry that is a bare string gives the empty schema, and a map that is not an object gives
  // kNoProperties.
  const Case cases[] = {
      {R"({"q":{"type":"string","optional":true,"description":"the question"}})", true,
       R"({"type":"object","properties":{"q":{"type":["string","null"],"description":"the question"}},)"
       R"("required":["q"],"additionalProperties":false})"},
      {R"({"q":{"type":"string","optional":true,"description":"the question"}})", false,
       R"({"type":"object","properties":{"q":{"type":"string","description":"the question"}},"additionalProperties":false})"},
      {R"({"a":{"type":"int","optional":false},"b":{"type":"int","optional":true},"c":{"type":"bool","optional":false}})",
       false,
       R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"},"c":{"type":"boolean"}},)"
       R"("required":["a","c"],"additionalProperties":false})"},
      // Unions keep their values: null is added to the type, never to the enumeration.
      {R"({"u":{"type":{"type":"union","options":["x","y"]},"optional":true}})", true,
       R"({"type":"object","properties":{"u":{"type":["string","null"],"enum":["x","y"]}},)"
       R"("required":["u"],"additionalProperties":false})"},
      {R"({"u":{"type":{"type":"union","options":["x","y"]},"optional":false}})", true,
       R"({"type":"object","properties":{"u":{"type":"string","enum":["x","y"]}},"required":["u"],"additionalProperties":false})"},
      // A schema without a type (anything) stays as it is.
      {R"({"n":{"type":"any","optional":true}})", true,
       R"({"type":"object","properties":{"n":{}},"required":["n"],"additionalProperties":false})"},
      {R"({"o":{"type":{"type":"object"},"optional":true}})", true,
       R"({"type":"object","properties":{"o":{"type":["object","null"],"additionalProperties":false}},)"
       R"("required":["o"],"additionalProperties":false})"},
      {R"({"l":{"type":{"type":"array","items":"string"},"optional":true,"description":"tags"}})", true,
       R"({"type":"object","properties":{"l":{"type":["array","null"],"items":{"type":"string"},"description":"tags"}},)"
       R"("required":["l"],"additionalProperties":false})"},
      // Nested objects follow the same rule at every depth.
      {R"({"o":{"type":{"type":"object","properties":{"x":{"type":"string","optional":true}}},"optional":false}})", false,
       R"({"type":"object","properties":{"o":{"type":"object","properties":{"x":{"type":"string"}},"additionalProperties":false}},)"
       R"("required":["o"],"additionalProperties":false})"},
      {R"({"p":"string"})", true, R"({"type":"object","properties":{"p":{}},"required":["p"],"additionalProperties":false})"},
      {R"({"p":{"type":"string","optional":"yes","description":5}})", false,
       R"({"type":"object","properties":{"p":{"type":"string"}},"required":["p"],"additionalProperties":false})"},
      {R"({"p":{"optional":false}})", true,
       R"({"type":"object","properties":{"p":{}},"required":["p"],"additionalProperties":false})"},
      // A property naming a reference directly, beside its flag and description.
      {R"({"home":{"type":"typeRef","name":"Addr","optional":true,"description":"where"}})", true,
       R"({"type":"object","properties":{"home":{"type":["object","null"],"properties":{"city":{"type":"string"},)"
       R"("zip":{"type":["string","null"],"description":"postal code"}},"required":["city","zip"],)"
       R"("additionalProperties":false,"description":"where"}},"required":["home"],"additionalProperties":false})"},
      {R"({"home":{"type":"typeRef","optional":false}})", true,
       R"({"type":"object","properties":{"home":{"type":"object"}},"required":["home"],"additionalProperties":false})"},
      {R"({"home":{"type":{"type":"typeRef","name":"Addr"},"optional":false}})", false,
       R"({"type":"object","properties":{"home":{"type":"object","properties":{"city":{"type":"string"},)"
       R"("zip":{"type":"string","description":"postal code"}},"required":["city"],"additionalProperties":false}},)"
       R"("required":["home"],"additionalProperties":false})"},
      {"{}", true, std::string(kNoProperties)},
      {"null", true, std::string(kNoProperties)},
      {R"(["a"])", false, std::string(kNoProperties)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(properties_schema(parse(c.properties), &types, c.strict)), c.expected)
        << c.properties << (c.strict ? " strict" : " not strict");
  }
}

// Recursion is cut on the current expansion path. Node's next becomes the bare object, made
// nullable under strict and left out of required otherwise, and A expands B once before B's
// reference back to A stops as a bare object. An empty table behaves like a null table.
TEST(ProvidersNativeSchema, NamedTypes) {
  const ir::TypeTable types = sample_types();
  const ir::TypeTable no_types;
  struct Case {
    std::string_view name;
    const ir::TypeTable* types;
    bool strict;
    std::string expected;
  };
  const Case cases[] = {
      {"Addr", &types, true, std::string(kAddr)},
      {"Empty", &types, true, std::string(kNoProperties)},
      {"Missing", &types, true, R"({"type":"object"})"},
      {"Addr", &no_types, true, R"({"type":"object"})"},
      {"Addr", nullptr, true, R"({"type":"object"})"},
      // A type inside its own expansion stops there as a plain object.
      {"Node", &types, false,
       R"({"type":"object","properties":{"value":{"type":"number"},"next":{"type":"object"}},)"
       R"("required":["value"],"additionalProperties":false})"},
      {"Node", &types, true,
       R"({"type":"object","properties":{"value":{"type":"number"},"next":{"type":["object","null"]}},)"
       R"("required":["value","next"],"additionalProperties":false})"},
      {"A", &types, false,
       R"({"type":"object","properties":{"b":{"type":"object","properties":{"a":{"type":"object"}},)"
       R"("required":["a"],"additionalProperties":false}},"required":["b"],"additionalProperties":false})"},
      // Only the current path counts: a type used twice side by side is expanded both times.
      {"Pair", &types, true,
       R"({"type":"object","properties":{"first":)" + std::string(kAddr) + R"(,"second":)" + std::string(kAddr) +
           R"(},"required":["first","second"],"additionalProperties":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(named_type_schema(c.name, c.types, c.strict)), c.expected) << c.name;
  }
}

// Counts how often `key` leads one level deeper, starting at `schema`, and returns the last value.
std::size_t chain_length(const Json& schema, std::string_view key, const Json** last) {
  // Walks down by key until a level is not an object or lacks the key; last then points into
  // schema, so schema must outlive any use of it.
  std::size_t length = 0;
  const Json* current = &schema;
  while (current->is_object() && current->contains(key)) {
    current = &current->find(key).value();
    ++length;
  }
  *last = current;
  return length;
}

TEST(ProvidersNativeSchema, NestingIsBounded) {
  // Arrays nested far deeper than any IR text can hold; the walk stops at the depth limit.
  Json deep_array = "string";
  // Each pass wraps the previous node as the items of a new array node, building the nesting from
  // the inside out.
  for (int i = 0; i < 10000; ++i) {
    Json node = Json::object();
    node["type"] = "array";
    node["items"] = std::move(deep_array);
    deep_array = std::move(node);
  }
  const Json array_schema = type_node_schema(deep_array, nullptr, true);
  const Json* last = nullptr;
  // Exactly kMaxTypeDepth array levels survive and the innermost is the empty schema, so the
  // deeper levels are dropped rather than walked.
  EXPECT_EQ(chain_length(array_schema, "items", &last), ir::kMaxTypeDepth);
  EXPECT_EQ(json::compact(*last), "{}");

  // Wrappers are unwrapped without nesting the walk at all.
  Json wrapped = Json::object();
  wrapped["type"] = "union";
  wrapped["options"] = Json::array({"a"});
  for (int i = 0; i < 10000; ++i) {
    Json node = Json::object();
    node["type"] = std::move(wrapped);
    wrapped = std::move(node);
  }
  // After 10000 layers the union still renders in full, while the array nested that deep was cut
  // off above.
  EXPECT_EQ(json::compact(type_node_schema(wrapped, nullptr, true)), R"({"type":"string","enum":["a"]})");

  // A chain of distinct named types, each referring to the next, longer than the limit.
  ir::TypeTable chain;
  // T0 to T999 each have one property, next, referring to the following type; T1000 is never
  // declared.
  constexpr int kTypes = 1000;
  for (int i = 0; i < kTypes; ++i) {
    ir::TypeDeclIR declared;
    Json next = Json::object();
    next["type"] = "typeRef";
    next["name"] = "T" + std::to_string(i + 1);
    declared.properties.insert_or_assign("next", ir::TypePropertyIR{next, false, std::nullopt});
    chain.insert_or_assign("T" + std::to_string(i), std::move(declared));
  }
  const Json schema = named_type_schema("T0", &chain, true);
  // The walk follows next through each level of properties until a level has none; the chain must
  // expand past one level, stay within kMaxTypeDepth and end in a bare object.
  std::size_t levels = 0;
  const Json* current = &schema;
  while (current->contains("properties")) {
    current = &(*current)["properties"]["next"];
    ++levels;
  }
  EXPECT_GT(levels, 1u);
  EXPECT_LE(levels, ir::kMaxTypeDepth);
  EXPECT_EQ(json::compact(*current), R"({"type":"object"})");
}

// declared_properties returns the raw property map of an object node, unwrapping nested type
// objects, or of a resolved named type, with optional and description filled in and description
// null when absent. It returns none for an object without properties, an unresolved reference, a
// name beside a type that is not a reference, or a node of another kind, while Empty gives a
// present but empty map.
TEST(ProvidersNativeSchema, DeclaredProperties) {
  const ir::TypeTable types = sample_types();
  struct Case {
    std::string_view node;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":"string"}})", R"({"a":"string"})"},
      {R"({"type":"object"})", std::nullopt},
      {R"({"type":{"type":"object","properties":{"a":"int"}}})", R"({"a":"int"})"},
      {R"({"type":{"type":"typeRef","name":"Addr"}})",
       R"({"city":{"type":"string","optional":false,"description":null},)"
       R"("zip":{"type":"string","optional":true,"description":"postal code"}})"},
      {R"({"type":"typeRef","name":"Empty"})", "{}"},
      {R"({"type":"typeRef","name":"Missing"})", std::nullopt},
      {R"({"type":{"type":"string"},"name":"Addr"})", std::nullopt},
      {R"({"type":"string"})", std::nullopt},
      {R"("object")", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Json> found = declared_properties(parse(c.node), &types);
    // Presence is asserted first, so dereferencing the expected text below is valid.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.node;
    if (found) EXPECT_EQ(json::compact(*found), *c.expected) << c.node;
  }
}

// No output, an empty object or an empty property map yields none, so no response format is sent.
// Otherwise the properties, a reference or the declaration's own entries become the schema, and
// keys starting with @ or __ are skipped. Variants add a __variant property holding a one-value
// enum of the variant's name; a single variant is returned directly, several are wrapped in anyOf
// in the order declared, and a __variants that is not an object is ignored.
TEST(ProvidersNativeSchema, AgentOutput) {
  const ir::TypeTable types = sample_types();
  const std::string variant_a = R"({"type":"string","enum":["a"]})";
  struct Case {
    std::string_view output;
    std::optional<std::string> expected;
  };
  // The Empty variant shows that __variant joins required only when the variant's schema already
  // has a required list; a variant that declares __variant itself keeps its position, with the
  // enum replacing its type, and required is not duplicated.
  const Case cases[] = {
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"({"properties":{}})", std::nullopt},
      {R"({"properties":{"answer":{"type":"string","optional":false}}})",
       R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false})"},
      // A type that is neither an object nor a reference: the declaration's own entries are
      // its properties.
      {R"({"type":"string"})",
       R"({"type":"object","properties":{"type":{}},"required":["type"],"additionalProperties":false})"},
      {R"({"type":{"type":"typeRef","name":"Addr"}})", std::string(kAddr)},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Node"}})",
       R"({"type":"object","properties":{"value":{"type":"number"},"next":{"type":["object","null"]}},)"
       R"("required":["value","next"],"additionalProperties":false})"},
      // Annotations are dropped from the own entries, "kind" and "_" are kept.
      {R"({"@examples":[1],"__meta":1,"_":{"type":"bool","optional":false},"kind":{"type":"int","optional":false}})",
       R"({"type":"object","properties":{"_":{"type":"boolean"},"kind":{"type":"number"}},"required":["_","kind"],)"
       R"("additionalProperties":false})"},
      {R"({"__variants":{}})", R"({"anyOf":[]})"},
      {R"({"__variants":{"a":{"properties":{"x":{"type":"string","optional":false}}}}})",
       R"({"type":"object","properties":{"x":{"type":"string"},"__variant":)" + variant_a +
           R"(},"required":["x","__variant"],"additionalProperties":false})"},
      {R"({"__variants":{"b":{"properties":{"y":{"type":"int","optional":false}}},"a":{"type":{"type":"typeRef","name":"Empty"}}}})",
       R"({"anyOf":[{"type":"object","properties":{"y":{"type":"number"},"__variant":{"type":"string","enum":["b"]}},)"
       R"("required":["y","__variant"],"additionalProperties":false},)"
       R"({"type":"object","properties":{"__variant":)" + variant_a + R"(},"additionalProperties":false}]})"},
      // An unusable variant falls back to the empty object schema, whose "required" is kept.
      {R"({"__variants":{"a":5}})",
       R"({"type":"object","properties":{"__variant":)" + variant_a +
           R"(},"required":["__variant"],"additionalProperties":false})"},
      {R"({"__variants":{"a":{"properties":{"__variant":{"type":"int","optional":false},"y":{"type":"int","optional":false}}}}})",
       R"({"type":"object","properties":{"__variant":)" + variant_a +
           R"(,"y":{"type":"number"}},"required":["__variant","y"],"additionalProperties":false})"},
      {R"({"__variants":"x","properties":{"z":{"type":"string","optional":false}}})",
       R"({"type":"object","properties":{"z":{"type":"string"}},"required":["z"],"additionalProperties":false})"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> schema = agent_output_schema(parse(c.output), &types, true);
    ASSERT_EQ(schema.has_value(), c.expected.has_value()) << c.output;
    if (schema) EXPECT_EQ(json::compact(*schema), *c.expected) << c.output;
  }
}

// With no input, or a null one, the helper takes a single required string named input. Kind
// properties uses fields as the property map; kind direct wraps its type in an input property
// unless it resolves to a named type, which is then used directly. Without a kind, an object or
// reference node is read as a type, and any other kind uses its own entries minus annotations and
// kind itself. A missing type or fields, an empty object and plain text fall back to
// kEmptyObjectSchema.
TEST(ProvidersNativeSchema, HelperInput) {
  const ir::TypeTable types = sample_types();
  const std::string single_text =
      R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})";
  struct Case {
    std::optional<std::string_view> input;  // none: the helper declares no input
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, single_text},
      {"null", single_text},
      {R"({"kind":"properties","fields":{"question":{"type":"string","optional":false}}})",
       R"({"type":"object","properties":{"question":{"type":"string"}},"required":["question"],"additionalProperties":false})"},
      {R"({"kind":"properties"})", std::string(kEmptyObjectSchema)},
      {R"({"kind":"properties","fields":"x"})", std::string(kNoProperties)},
      {R"({"kind":"direct","type":"number"})",
       R"({"type":"object","properties":{"input":{"type":"number"}},"required":["input"],"additionalProperties":false})"},
      {R"({"kind":"direct","type":{"type":"array","items":"string"},"description":"ignored"})",
       R"({"type":"object","properties":{"input":{"type":"array","items":{"type":"string"}}},"required":["input"],)"
       R"("additionalProperties":false})"},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Addr"}})", std::string(kAddr)},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Missing"}})",
       R"({"type":"object","properties":{"input":{"type":"object"}},"required":["input"],"additionalProperties":false})"},
      {R"({"kind":"direct"})", std::string(kEmptyObjectSchema)},
      {R"({"type":"typeRef","name":"Addr"})", std::string(kAddr)},
      {R"({"type":"object","properties":{"n":{"type":"int","optional":true}}})",
       R"({"type":"object","properties":{"n":{"type":["number","null"]}},"required":["n"],"additionalProperties":false})"},
      // Own entries without annotations and without "kind"; "_" stays.
      {R"({"kind":"other","a":{"type":"string","optional":true},"@x":1,"__y":2,"_":{"type":"bool","optional":false}})",
       R"({"type":"object","properties":{"a":{"type":["string","null"]},"_":{"type":"boolean"}},"required":["a","_"],)"
       R"("additionalProperties":false})"},
      {"{}", std::string(kEmptyObjectSchema)},
      {R"("text")", std::string(kEmptyObjectSchema)},
  };
  for (const Case& c : cases) {
    // An absent input is passed as a null pointer, unlike a parsed JSON null, though both cases
    // expect the same schema.
    const Json input = c.input ? parse(*c.input) : Json();
    const Json schema = helper_input_schema(c.input ? &input : nullptr, &types, true);
    EXPECT_EQ(json::compact(schema), c.expected) << c.input.value_or("(absent)");
  }
}

}  // namespace
}  // namespace tolvane::providers
