/*
 * Exercises the schema-text helpers that turn property maps and declared types into flattened
 * field rows and printable schema text. sample_types reads one TypeTable holding plain types, a
 * self-referencing Node, the mutually referencing A and B, and an empty type. Most tests pass that
 * table so that typeRef nodes can be resolved. Field rows come back as FieldDescriptor values and
 * are compared through line(), which packs name, path, type text, optional flag and description
 * into one string. The case tables cover flattening, nested-property lookup, declared input
 * schemas, output schema blocks, inline schema text and the depth limit on reference chains.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ir/field_list.h"
#include "ir/reader.h"
#include "ir/schema_text.h"
#include "json/read.h"

namespace tolvane::ir {
namespace {

// Lets a row ask for no JSON at all, passed on as a null pointer, as distinct from the JSON
// literal null.
constexpr std::string_view kAbsent = "<absent>";

// A text that fails to parse records a non-fatal failure and yields a default Json, so the row
// still runs and reports its own mismatch.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TypeTable sample_types() {
  // Node refers to itself through the optional next, and A and B refer to each other through
  // required fields, so expansion must stop on repeats. Empty has no properties and so yields no
  // rows.
  auto types = read_document<TypeTable>(R"({
    "Addr": {"isOutput": false, "properties": {
        "zip": {"type": "string", "optional": false},
        "city": {"type": "string", "optional": true, "description": "town"}}},
    "User": {"isOutput": false, "properties": {
        "name": {"type": "string", "optional": false},
        "age": {"type": "int", "optional": false}}},
    "Node": {"isOutput": false, "properties": {
        "value": {"type": "int", "optional": false},
        "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
    "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
    "B": {"isOutput": false, "properties": {"a": {"type": {"type": "typeRef", "name": "A"}, "optional": false}}},
    "Empty": {"isOutput": false, "properties": {}}
  })");
  // A read failure leaves an empty table, after which every typeRef stays unresolved.
  EXPECT_TRUE(types.has_value());
  return types ? std::move(*types) : TypeTable();
}

// "name [path,keys] type_text optional // description", optional and description only when set.
std::string line(const FieldDescriptor& field) {
  std::string out = field.name + " [";
  // Keys are joined with commas and no spaces, so paths [a,b] and [a_b] stay apart even when both
  // flatten to the same name.
  for (std::size_t i = 0; i < field.path.size(); ++i) out += (i > 0 ? "," : "") + field.path[i];
  out += "] " + field.type_text;
  if (field.optional) out += " optional";
  // An empty description still appends " // ", which is how rows tell an empty string from no
  // description.
  if (field.description) out += " // " + *field.description;
  return out;
}

std::vector<std::string> lines(const std::vector<FieldDescriptor>& fields) {
  std::vector<std::string> out;
  for (const FieldDescriptor& field : fields) out.push_back(line(field));
  return out;
}

TEST(IrSchemaText, FlattenedFields) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view properties;
    bool with_table;
    std::vector<std::string> expected;
  };
  // Each row flattens one property map: nested keys join with "_" into the name while path keeps
  // the separate keys, and "int" prints as number. When joined names collide, later paths get __2,
  // __3 and so on. In the four-way row the order is [a,b,c], [a,b_c], [a_b,c], [a_b_c], compared
  // key by key. Objects or types with no properties drop out, and unresolved or table-less
  // references stay leaves named by the type. A non-boolean optional counts as false, and a
  // non-string description is dropped.
  const Case cases[] = {
      {R"({"b": {"type": "int", "optional": false}, "a": {"type": "string", "optional": true, "description": "the a"}})",
       true, {"a [a] string optional // the a", "b [b] number"}},
      // Byte order: upper case before lower case, a prefix before its extensions, UTF-8 last.
      {R"({"b": "x", "ä": "x", "aa": "x", "a": "x", "B": "x"})", true,
       {"B [B] x", "a [a] x", "aa [aa] x", "b [b] x", "ä [ä] x"}},
      {R"({"addr": {"type": {"type": "object", "properties": {"zip": "string", "city": {"type": "string", "optional": true}}}, "optional": false}})",
       true, {"addr_city [addr,city] string optional", "addr_zip [addr,zip] string"}},
      // An optional ancestor makes every leaf below it optional.
      {R"({"addr": {"type": {"type": "object", "properties": {"zip": {"type": "string", "optional": false}}}, "optional": true}})",
       true, {"addr_zip [addr,zip] string optional"}},
      {R"({"a_b": {"type": "string"}, "a": {"type": {"type": "object", "properties": {"b": "int"}}}})", true,
       {"a_b [a,b] number", "a_b__2 [a_b] string"}},
      {R"({"a_b_c": "w", "a_b": {"type": {"type": "object", "properties": {"c": "z"}}},
           "a": {"type": {"type": "object", "properties": {"b_c": "x", "b": {"type": {"type": "object", "properties": {"c": "y"}}}}}}})",
       true,
       {"a_b_c [a,b,c] y", "a_b_c__2 [a,b_c] x", "a_b_c__3 [a_b,c] z", "a_b_c__4 [a_b_c] w"}},
      // A declared type's properties bring their own flags and descriptions.
      {R"({"home": {"type": {"type": "typeRef", "name": "Addr"}, "optional": false}})", true,
       {"home_city [home,city] string optional // town", "home_zip [home,zip] string"}},
      {R"({"u": {"type": "typeRef", "name": "User"}})", true, {"u_age [u,age] number", "u_name [u,name] string"}},
      {R"({"home": {"type": {"type": "typeRef", "name": "Addr"}, "optional": false}})", false, {"home [home] Addr"}},
      {R"({"home": {"type": {"type": "typeRef", "name": "Nope"}, "optional": false}})", true, {"home [home] Nope"}},
      {R"({"all": {"type": {"type": "array", "items": {"type": "typeRef", "name": "Addr"}}, "optional": false}})",
       true, {"all [all] { zip: string, city: string }[]"}},
      {R"({"e": {"type": {"type": "object", "properties": {}}}, "r": {"type": {"type": "typeRef", "name": "Empty"}}, "k": "string"})",
       true, {"k [k] string"}},
      // A type met again on its own path is a leaf written as its expansion.
      {R"({"head": {"type": {"type": "typeRef", "name": "Node"}, "optional": false}})", true,
       {"head_next [head,next] { value: number, next: Node } optional", "head_value [head,value] number"}},
      {R"({"x": {"type": {"type": "typeRef", "name": "A"}, "optional": false}})", true, {"x_b_a [x,b,a] { b: { a: A } }"}},
      {R"({"a": {"type": "string", "optional": "yes", "description": 5}, "b": {"type": "int", "description": ""}})", true,
       {"a [a] string", "b [b] number // "}},
      {R"({"o": {"type": "object", "properties": {"x": "int"}}})", true, {"o_x [o,x] number"}},
      {"{}", true, {}},
      {"[]", true, {}},
      {R"("x")", true, {}},
      {"null", true, {}},
  };
  for (const Case& c : cases) {
    // A false with_table passes nullptr, so typeRef nodes are not expanded in that row.
    EXPECT_EQ(lines(render_named_types(parse(c.properties), c.with_table ? &types : nullptr)), c.expected)
        << c.properties;
  }
}

TEST(IrSchemaText, NestedPropertiesOf) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view value;
    std::string_view expected;  // compact JSON, or "none" for a leaf
  };
  // Properties are found on the node itself or under its "type". A resolved reference yields the
  // declared properties written out with every field, null description included. Arrays,
  // unresolved or non-string names, non-object properties and plain strings count as leaves.
  const Case cases[] = {
      {R"({"type": "object", "properties": {"a": "string"}})", R"({"a":"string"})"},
      {R"({"type": "object", "properties": 5})", "none"},
      {R"({"type": {"type": "object", "properties": {"b": "int"}}})", R"({"b":"int"})"},
      {R"({"type": {"type": "object"}})", "none"},
      {R"({"type": {"type": "typeRef", "name": "Empty"}})", "{}"},
      {R"({"type": {"type": "typeRef", "name": "Nope"}})", "none"},
      {R"({"type": "typeRef", "name": "Addr"})",
       R"({"zip":{"type":"string","optional":false,"description":null},"city":{"type":"string","optional":true,"description":"town"}})"},
      {R"({"type": "typeRef", "name": 3})", "none"},
      {R"({"type": {"type": "array", "items": {"type": "typeRef", "name": "Addr"}}})", "none"},
      {R"({"type": "string"})", "none"},
      {R"("object")", "none"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> nested = nested_properties_of(parse(c.value), &types);
    EXPECT_EQ(nested ? nested->dump() : "none", c.expected) << c.value;
  }
}

TEST(IrSchemaText, DeclaredSchemas) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view schema;  // kAbsent for no schema at all
    std::vector<std::string> expected;
  };
  // With no schema, or null, the input is one string field named input. A "direct" schema flattens
  // an object or a resolved type and drops the schema's description. It keeps a scalar or
  // unresolved type as the single input field, with its description. "properties" reads its fields
  // key, and a missing or non-object value gives no rows. Any other kind treats the remaining keys
  // as properties, skipping kind and keys starting with "@" or "__", while a lone "_" is kept.
  const Case cases[] = {
      {kAbsent, {"input [input] string"}},
      {"null", {"input [input] string"}},
      {R"({"kind": "direct", "type": "number", "description": "how many"})", {"input [input] number // how many"}},
      {R"({"kind": "direct", "type": {"type": "object", "properties": {"q": "string"}}})", {"q [q] string"}},
      {R"({"kind": "direct", "type": {"type": "typeRef", "name": "User"}, "description": "d"})",
       {"age [age] number", "name [name] string"}},
      {R"({"kind": "direct", "type": {"type": "typeRef", "name": "Nope"}})", {"input [input] Nope"}},
      {R"({"kind": "properties", "fields": {"q": {"type": "string", "optional": false}}})", {"q [q] string"}},
      {R"({"kind": "properties", "fields": 4})", {}},
      {R"({"kind": "properties"})", {}},
      {R"({"kind": "direct"})", {}},
      {R"({"kind": "other", "q": {"type": "string", "optional": false}, "@examples": [], "__meta": 1})", {"q [q] string"}},
      {R"({"type": "object", "properties": {"p": "int"}})", {"p [p] number"}},
      // The repeat of a type reached through the schema itself is already a leaf.
      {R"({"type": "typeRef", "name": "Node"})",
       {"next [next] { value: number, next: Node } optional", "value [value] number"}},
      {R"({"kind": "x", "__": 1, "@a": 2})", {}},
      {R"({"_": "int"})", {"_ [_] number"}},
      {R"("x")", {}},
      {"[1]", {}},
  };
  for (const Case& c : cases) {
    const std::optional<Json> schema =
        c.schema == kAbsent ? std::nullopt : std::optional<Json>(parse(c.schema));
    // A row without a schema passes nullptr, the case that falls back to the input field.
    EXPECT_EQ(lines(collect_declared_schemas(schema ? &*schema : nullptr, &types)), c.expected) << c.schema;
  }
}

TEST(IrSchemaText, CollectTypeRefs) {
  struct Case {
    std::string_view value;
    std::string_view expected;
  };
  // The result is the node's "properties" when present, then the properties under an object
  // "type", and otherwise the node itself. In that last case keys starting with "@" or "__" are
  // removed at the top level only. Key order is kept as written, b before a. Non-objects give an
  // empty object.
  const Case cases[] = {
      {R"({"properties": {"b": 1, "a": 2}, "x": 3})", R"({"b":1,"a":2})"},
      {R"({"type": {"properties": {"a": "string"}}})", R"({"a":"string"})"},
      {R"({"type": "string"})", R"({"type":"string"})"},
      {R"({"type": {"@only": 1}, "__variants": {}, "@examples": [], "k": 1})", R"({"type":{"@only":1},"k":1})"},
      {R"({"type": "typeRef", "name": "X"})", R"({"type":"typeRef","name":"X"})"},
      {"[1]", "{}"},
      {"null", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_type_refs(parse(c.value)).dump(), c.expected) << c.value;
  }
}

TEST(IrSchemaText, OutputSchemaText) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view output;
    std::string_view expected;
  };
  // Each schema prints as a [schema: Name] block of "name: type" lines, with "?" after optional
  // names and a blank line between blocks. Variants are sorted by bytes, so C precedes b. Variants
  // with no fields are left out, and a non-object __variants is ignored in favour of the other
  // keys. When nothing remains the result is "{}". An optional parent reference makes each of its
  // flattened fields optional.
  const Case cases[] = {
      {R"({"properties": {"answer": {"type": "string", "optional": false, "description": "final"}}})",
       "[schema: Output]\nanswer: string // final\n[/schema]"},
      {R"({"__variants": {"B": {"properties": {"x": "string"}}, "A": {"properties": {"y": "int"}}}})",
       "[schema: A]\ny: number\n[/schema]\n\n[schema: B]\nx: string\n[/schema]"},
      {R"({"__variants": {"b": {"properties": {"x": {"type": "string", "optional": true, "description": ""}}},
                          "E": {"properties": {}}, "C": {"z": "bool"}}})",
       "[schema: C]\nz: boolean\n[/schema]\n\n[schema: b]\nx?: string // \n[/schema]"},
      {R"({"__variants": {"E": {"properties": {}}}})", "{}"},
      {R"({"__variants": 5, "y": "int"})", "[schema: Output]\ny: number\n[/schema]"},
      {R"({"type": "string"})", "[schema: Output]\ntype: string\n[/schema]"},
      // A reference node is taken as its own entries, not resolved.
      {R"({"type": "typeRef", "name": "User"})", "[schema: Output]\nname: user\ntype: typeref\n[/schema]"},
      {R"({"properties": {"who": {"type": {"type": "typeRef", "name": "User"}, "optional": true}}})",
       "[schema: Output]\nwho_age?: number\nwho_name?: string\n[/schema]"},
      {R"({"properties": {"list": {"type": {"type": "typeRef", "name": "Node"}, "optional": false}}})",
       "[schema: Output]\nlist_next?: { value: number, next: Node }\nlist_value: number\n[/schema]"},
      {"null", "{}"},
      {R"("x")", "{}"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_output_schema_text(parse(c.output), &types), c.expected) << c.output;
  }
}

TEST(IrSchemaText, OutputSchemasKeepVariantOrder) {
  // Unlike the text renderer, the collected list keeps the variants in written order, Z before A,
  // while the empty E still drops out. nullptr here means no type table.
  const OutputSchemas schemas = collect_output_schemas(
      parse(R"({"__variants": {"Z": {"properties": {"x": "string"}}, "E": {}, "A": {"properties": {"y": "int"}}}})"),
      nullptr);
  std::vector<std::string> names;
  for (const auto& [name, fields] : schemas) names.push_back(name + ":" + std::to_string(fields.size()));
  EXPECT_EQ(names, (std::vector<std::string>{"Z:1", "A:1"}));
}

TEST(IrSchemaText, InlineSchemaText) {
  const TypeTable types = sample_types();
  struct Case {
    std::string_view declaration;  // kAbsent for none
    std::string_view expected;
  };
  // Inline text lists "name:type" pairs after "schema: {", with "?" for a true optional and " // "
  // plus the description when it is a string. The string "true" does not make u optional, and
  // references expand inline with Node's inner next left as its name. A raw "Float" prints as
  // number, and an object with no properties as object. An empty map keeps two spaces between the
  // braces, while an array, null or absent declaration gives "{}".
  const Case cases[] = {
      {R"({"q": {"type": "string", "optional": false, "description": "the question"}, "n": {"type": "int", "optional": true}})",
       "schema: { q:string // the question, n?:number }"},
      {R"({"a": {"type": {"type": "object", "properties": {"x": "string"}}, "optional": true, "description": ""}})",
       "schema: { a?:{ x: string } //  }"},
      {R"({"u": {"type": {"type": "typeRef", "name": "User"}, "optional": "true"}, "l": {"type": "typeRef", "name": "Node"}})",
       "schema: { u:{ name: string, age: number }, l:{ value: number, next: Node } }"},
      {R"({"raw": "Float", "bare": {"type": "object", "properties": {}}})", "schema: { raw:number, bare:object }"},
      {"{}", "schema: {  }"},
      {"[]", "{}"},
      {"null", "{}"},
      {kAbsent, "{}"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> declaration =
        c.declaration == kAbsent ? std::nullopt : std::optional<Json>(parse(c.declaration));
    EXPECT_EQ(render_schema_text(declaration ? &*declaration : nullptr, &types), c.expected) << c.declaration;
  }
}

// A chain of references through more distinct declared types than the depth limit flattens to
// one leaf at the limit instead of exhausting the stack.
TEST(IrSchemaText, LongReferenceChainStopsAtTheLimit) {
  // Builds T0 through T(3*kMaxTypeDepth - 1), each with a required n referencing the next name. No
  // type repeats on the path, so only the depth limit can stop expansion.
  TypeTable chain;
  for (std::size_t i = 0; i < 3 * kMaxTypeDepth; ++i) {
    TypeDeclIR declared;
    declared.properties.insert_or_assign(
        "n", TypePropertyIR{Json{{"type", "typeRef"}, {"name", "T" + std::to_string(i + 1)}}, false,
                            std::nullopt});
    chain.insert_or_assign("T" + std::to_string(i), std::move(declared));
  }
  const std::vector<FieldDescriptor> fields =
      render_named_types(Json{{"r", Json{{"type", "typeRef"}, {"name", "T0"}}}}, &chain);
  // A single field whose path r, n, n, ... holds exactly kMaxTypeDepth keys shows the walk stopped
  // there. The rest of the chain is written as nested text beginning "{ n: { n: ".
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].path.size(), kMaxTypeDepth);
  EXPECT_TRUE(fields[0].type_text.starts_with("{ n: { n: "));
}

}  // namespace
}  // namespace tolvane::ir
