// The pieces events are built from: block bodies as JSON, skeletons and merging, tag stripping,
// envelopes, component values and trees, and the canonical form of final events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ir/reader.h"
#include "json/read.h"
#include "json/write.h"
#include "protocol/orchestrator_body.h"
#include "protocol/orchestrator_components.h"
#include "protocol/orchestrator_emit.h"
#include "protocol/orchestrator_markup.h"
#include "protocol/orchestrator_skeleton.h"

namespace tolvane::protocol {
namespace {

// On a parse failure it records a non-fatal failure naming the text and returns a null Json, so
// the row's comparison fails visibly instead of crashing.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

std::string compact(const Json& value) { return json::compact(value); }

// Two named types: Addr with a required zip and an optional city, and Node, whose optional "next"
// refers back to Node itself. The skeleton rows use them to resolve type references and to show
// how a self-referring type is stopped.
ir::TypeTable sample_types() {
  auto types = ir::read_document<ir::TypeTable>(R"({
    "Addr": {"isOutput": false, "properties": {
        "zip": {"type": "string", "optional": false},
        "city": {"type": "string", "optional": true}}},
    "Node": {"isOutput": false, "properties": {
        "value": {"type": "int", "optional": false},
        "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}}
  })");
  EXPECT_TRUE(types.has_value());
  return types ? std::move(*types) : ir::TypeTable();
}

// Each body goes through three readers. The strict whole-body reader gives a value or an error.
// The entries reader gives a key map or nothing. The lenient entries reader keeps the key lines
// that read before an unreadable one.
TEST(ProtocolOrchestratorValues, BlockBodies) {
  struct Row {
    std::string_view body;
    std::string_view value;    // parse_block_body: compact JSON, or "error"
    std::string_view entries;  // parse_block_entries: compact JSON, or "none"
    std::string_view lenient;  // parse_block_entries_lenient
  };
  // Empty and blank bodies read as an empty object in all three readers. "key: value" and "key =
  // value" lines mix freely. A trailing line that is not a pair, or a stray "- x", fails both
  // strict readers but leaves the lenient one with the lines above it.
  const Row rows[] = {
      {"", "{}", "{}", "{}"},
      {" \n\t ", "{}", "{}", "{}"},
      {"query: \"cats\"\nlimit = 5", R"({"query":"cats","limit":5})",
       R"({"query":"cats","limit":5})", R"({"query":"cats","limit":5})"},
      {"{a: [1, 2], b: true}", R"({"a":[1,2],"b":true})", R"({"a":[1,2],"b":true})",
       R"({"a":[1,2],"b":true})"},
      {"{broken: [}", "error", "none", "none"},
      // The last line is cut in the middle: the lines before it still read.
      {"a: 1\nb: 2\nthe rest is cut", "error", "none", R"({"a":1,"b":2})"},
      {"a: 1\nb: 2\n- x", "error", "none", R"({"a":1,"b":2})"},
      {"nothing readable here", "error", "none", "none"},
  };
  for (const Row& row : rows) {
    const ParseResult<TsValue> value = parse_block_body(row.body);
    EXPECT_EQ(value ? compact(ts_value_to_json(*value)) : "error", row.value) << row.body;
    const std::optional<TsMap> entries = parse_block_entries(row.body);
    EXPECT_EQ(entries ? compact(entries_to_object(*entries)) : "none", row.entries) << row.body;
    const std::optional<TsMap> lenient = parse_block_entries_lenient(row.body);
    EXPECT_EQ(lenient ? compact(entries_to_object(*lenient)) : "none", row.lenient) << row.body;
  }
}

// The lenient value reader drops a trailing unreadable line, as in row two. When no line reads at
// all, it returns the line-form error text instead of a value.
TEST(ProtocolOrchestratorValues, LenientBodyValue) {
  struct Row {
    std::string_view body;
    std::string_view value;  // compact JSON, or the error text
  };
  const Row rows[] = {
      {"title: Report\nscore: 0.5", R"({"title":"Report","score":0.5})"},
      {"title: Report\nscore: 0.5\n- cut", R"({"title":"Report","score":0.5})"},
      {"{\"a\": [1, 2]}", R"({"a":[1,2]})"},
      {"no pair\nat all", "Expected 'key: value' or 'key = value' pair near 'no pair'"},
  };
  for (const Row& row : rows) {
    const ParseResult<TsValue> value = parse_block_body_lenient(row.body);
    EXPECT_EQ(value ? compact(ts_value_to_json(*value)) : value.error(), row.value) << row.body;
  }
}

TEST(ProtocolOrchestratorValues, NumbersAndCalls) {
  // Sorts a JSON number by its storage kind, because a whole number kept as a float would compact
  // differently from one kept as an integer.
  const auto describe = [](const Json& value) -> std::string {
    if (value.is_number_unsigned()) return "unsigned " + compact(value);
    if (value.is_number_integer()) return "signed " + compact(value);
    if (value.is_number_float()) return "float " + compact(value);
    return compact(value);
  };
  struct Row {
    double number;
    std::string_view expected;
  };
  // Whole non-negative doubles become unsigned, including -0.0, and whole negative ones become
  // signed. 2^64 clamps to the largest unsigned value, while 2^65 stays a float. -2^63 fits in
  // signed, but -2^64 stays a float. NaN and infinity become null.
  const Row rows[] = {
      {7.0, "unsigned 7"},
      {-7.0, "signed -7"},
      {-0.0, "unsigned 0"},
      {0.5, "float 0.5"},
      {1e300, "float 1e300"},
      {18446744073709551616.0, "unsigned 18446744073709551615"},
      {36893488147419103232.0, "float 3.6893488147419103e19"},
      {-9223372036854775808.0, "signed -9223372036854775808"},
      {-18446744073709551616.0, "float -1.8446744073709552e19"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(ts_value_to_json(TsValue(row.number))), row.expected) << row.number;
  }
  // A call inside a body becomes an object tagged "__kind":"call" with its name and its arguments.
  // Arguments may use either "=" or ":".
  const ParseResult<TsValue> call = parse_block_body("{action: submit(x = 1, note: \"hi\")}");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(compact(ts_value_to_json(*call)),
            R"({"action":{"__kind":"call","name":"submit","args":{"x":1,"note":"hi"}}})");
}

// Scalar fields become the pending placeholder and array fields become []. Inline object types and
// resolved type references expand into their fields. The two annotation keys in row two are left
// out. A declaration that is not an object gives {}.
TEST(ProtocolOrchestratorValues, Skeletons) {
  const ir::TypeTable types = sample_types();
  struct Row {
    const char* name;
    std::string_view declaration;
    std::string_view skeleton;
  };
  constexpr std::string_view P = R"({"$state":"pending"})";
  const std::string pending(P);
  // Row five shows that an unknown type name ("Missing") falls back to the placeholder. Row six
  // shows that Node's "next" becomes a placeholder instead of expanding Node a second time.
  const Row rows[] = {
      {"not an object", "[1]", "{}"},
      {"fields in order, annotations left out",
       R"({"name": {"type": "string"}, "tags": {"type": {"type": "array", "items": "string"}},
           "@examples": [], "__variants": {}})",
       R"({"name":{"$state":"pending"},"tags":[]})"},
      {"a field named properties takes its declaration",
       R"({"properties": {"a": "int", "b": {"type": "array"}}})",
       R"({"a":{"$state":"pending"},"b":[]})"},
      {"a field named type whose type has properties",
       R"({"type": {"type": "object", "properties": {"x": "int"}}})",
       R"({"x":{"$state":"pending"}})"},
      {"nested object and declared type",
       R"({"guest": {"type": {"type": "object", "properties": {"name": "string"}}},
           "home": {"type": {"type": "typeRef", "name": "Addr"}},
           "lost": {"type": {"type": "typeRef", "name": "Missing"}}})",
       R"({"guest":{"name":{"$state":"pending"}},"home":{"zip":{"$state":"pending"},)"
       R"("city":{"$state":"pending"}},"lost":{"$state":"pending"}})"},
      {"a type that contains itself stops at its repeat",
       R"({"head": {"type": {"type": "typeRef", "name": "Node"}}})",
       R"({"head":{"value":{"$state":"pending"},"next":{"$state":"pending"}}})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compact(build_skeleton(parse(row.declaration), &types)), row.skeleton) << row.name;
  }
  // The input skeleton is a fixed one-field object.
  EXPECT_EQ(compact(input_skeleton()), R"({"input":{"$state":"pending"}})");
  // With no type table, even a known type reference cannot resolve and gives the bare placeholder.
  EXPECT_EQ(compact(skeleton_for_type(parse(R"({"type": "typeRef", "name": "Addr"})"), nullptr)),
            pending);
}

TEST(ProtocolOrchestratorValues, MergeIntoSkeleton) {
  struct Row {
    std::string_view skeleton;
    std::string_view value;
    std::string_view merged;
  };
  // A null value leaves the skeleton's placeholder in place, but a null under a new key is added.
  // New keys go after the skeleton's keys. An object merged into a placeholder keeps "$state". A
  // top-level null keeps the skeleton, and a non-object value replaces it.
  const Row rows[] = {
      {R"({"a":{"$state":"pending"},"b":{"$state":"pending"}})", R"({"a":1})",
       R"({"a":1,"b":{"$state":"pending"}})"},
      {R"({"a":{"$state":"pending"},"b":{"$state":"pending"}})", R"({"a":null})",
       R"({"a":{"$state":"pending"},"b":{"$state":"pending"}})"},
      {R"({"a":{"$state":"pending"},"b":{"$state":"pending"}})", R"({"c":2,"a":3})",
       R"({"a":3,"b":{"$state":"pending"},"c":2})"},
      {R"({"tags":[]})", R"({"tags":["x"]})", R"({"tags":["x"]})"},
      {R"({"a":{"$state":"pending"}})", R"({"a":{"k":1}})", R"({"a":{"$state":"pending","k":1}})"},
      {R"({"a":{"$state":"pending"}})", R"({"b":null})", R"({"a":{"$state":"pending"},"b":null})"},
      {R"({"a":1})", "null", R"({"a":1})"},
      {R"({"a":1})", "[1]", "[1]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compact(merge_into_skeleton(parse(row.skeleton), parse(row.value))), row.merged)
        << row.skeleton << " <- " << row.value;
  }
}

TEST(ProtocolOrchestratorValues, StripProtocolTags) {
  struct Row {
    std::string_view input;
    std::string_view output;
  };
  // Tags are removed even when cut off at the end of the text, so a partial answer never shows the
  // start of one. An unclosed opening tag also takes its line ending, but only the "\r" of a
  // "\r\n". "[note]" and the cut closing "[/respo" stay as written. Non-ASCII text passes through
  // unchanged.
  const Row rows[] = {
      {"[response_text]\nHello\n[/response_text]", "\nHello\n"},
      {"before [tool_call: search]\nafter", "before \nafter"},
      {"[component: Card, c_id: \"c1\"]\n and text", "\n and text"},
      {"text ending in [tool_call: sea", "text ending in "},
      {"[tool_call: search\nrest", "rest"},
      {"[/tool_call[x", "[x"},
      {"[tools]", "s]"},
      {"[toolbox", "box"},
      {"[note]", "[note]"},
      {"[tool_c", "_c"},
      {"[/respo", "[/respo"},
      {"[schema: Out\r\nx", "\nx"},
      {"a [custom: x [tool] y", "a  y"},
      {"Grüße, 日本語 — no tags", "Grüße, 日本語 — no tags"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(strip_protocol_tags(row.input), row.output) << row.input;
  }
}

TEST(ProtocolOrchestratorValues, Envelopes) {
  // A non-object value is placed under "value". The envelope adds the flags, "mode", "segment" and
  // "raw", and keeps the raw text unchanged, spaces included.
  EXPECT_EQ(compact(wrap_partial_structured(5, "R", 2)),
            R"({"value":5,"partial":true,"complete":false,"mode":"structured","segment":2,"raw":"R"})");
  // An object has its own fields merged into the envelope, and the envelope's "partial" overrides
  // the object's own.
  EXPECT_EQ(compact(wrap_partial_structured(parse(R"({"partial":"no","a":1})"), " body ", 0)),
            R"({"partial":true,"a":1,"complete":false,"mode":"structured","segment":0,"raw":" body "})");
  struct Row {
    std::string_view value;
    std::string_view raw;
    bool final;
    std::string_view expected;
  };
  // Raw text is attached only to final values that are objects, and only when it is not blank; the
  // U+3000 ideographic space counts as blank. The attached text is trimmed at both ends, and an
  // existing "_raw" is overwritten in place.
  const Row rows[] = {
      {R"({"a":1})", "[x]y[/x]", false, R"({"a":1})"},
      {R"({"a":1})", " \n\u3000", true, R"({"a":1})"},
      {"[1]", "[x]", true, "[1]"},
      {R"({"a":1})", "\n [x]y[/x] \n", true, R"({"a":1,"_raw":"[x]y[/x]"})"},
      {R"({"_raw":"old","a":1})", "new", true, R"({"_raw":"new","a":1})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compact(attach_raw_text(parse(row.value), row.raw, row.final)), row.expected)
        << row.value << " " << row.raw;
  }
}

TEST(ProtocolOrchestratorValues, ComponentValues) {
  struct Row {
    std::string_view body;
    std::string_view value;
  };
  // "type" and "c_id" lead the value, and only "props", "action" and "children" are copied, so
  // "extra" is dropped. A string action becomes {name}, a call object loses "__kind", and a call
  // without a name becomes {}. A non-object action passes through unchanged, and a non-object body
  // yields only type and c_id.
  const Row rows[] = {
      {R"({"props": {"title": "Hi"}, "action": {"open": "open_card"}, "extra": 1})",
       R"({"type":"Card","c_id":"c1","props":{"title":"Hi"},"action":{"open":{"name":"open_card"}}})"},
      {R"({"action": {"a": {"__kind": "call", "name": "go", "args": {"x": 1}}, "b": 7,
                      "c": {"__kind": "call"}}, "children": ["c2"]})",
       R"({"type":"Card","c_id":"c1","action":{"a":{"name":"go","args":{"x":1}},"b":7,"c":{}},)"
       R"("children":["c2"]})"},
      {R"({"action": "not an object"})", R"({"type":"Card","c_id":"c1","action":"not an object"})"},
      {"[1, 2]", R"({"type":"Card","c_id":"c1"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compact(build_component_value("Card", "c1", parse(row.body))), row.value) << row.body;
  }
}

TEST(ProtocolOrchestratorValues, ComponentTrees) {
  ComponentRegistry registry;
  // "root" lists "x", which lists "root" again, forming a cycle. Its last two children are not
  // ids.
  registry.insert_or_assign("root", parse(R"({"type":"A","c_id":"root","children":["x","y",{"inline":1},2]})"));
  registry.insert_or_assign("x", parse(R"({"type":"B","c_id":"x","children":["root"]})"));
  registry.insert_or_assign("y", parse(R"({"type":"C","c_id":"y"})"));
  registry.insert_or_assign("flat", parse(R"({"type":"D","c_id":"flat","children":"none"})"));
  struct Row {
    const char* name;
    std::vector<std::string> roots;  // expanded in turn with one visited set
    std::vector<std::string> trees;  // compact trees, "none" for nothing
  };
  // String children are looked up in the registry and expanded, and other children stay inline. An
  // id already in the visited set is dropped, which is why x's "root" becomes [] and, in row two,
  // y is missing under root. An unknown root gives nothing, and non-array children are kept as
  // they are.
  const Row rows[] = {
      {"a cycle is cut, inline children stay",
       {"root"},
       {R"({"type":"A","c_id":"root","children":[{"type":"B","c_id":"x","children":[]},)"
        R"({"type":"C","c_id":"y"},{"inline":1},2]})"}},
      {"one visited set over two expansions", {"y", "root"},
       {R"({"type":"C","c_id":"y"})",
        R"({"type":"A","c_id":"root","children":[{"type":"B","c_id":"x","children":[]},)"
        R"({"inline":1},2]})"}},
      {"unknown root", {"nope"}, {"none"}},
      {"children that are not an array", {"flat"}, {R"({"type":"D","c_id":"flat","children":"none"})"}},
  };
  for (const Row& row : rows) {
    // A fresh visited set for each row; the roots within a row share it.
    std::unordered_set<std::string> visited;
    std::vector<std::string> trees;
    for (const std::string& root : row.roots) {
      const std::optional<Json> tree = build_component_tree(root, registry, visited);
      trees.push_back(tree ? compact(*tree) : "none");
    }
    EXPECT_EQ(trees, row.trees) << row.name;
  }
}

// A chain of instances each naming the next is expanded to a bounded depth, not to the end.
TEST(ProtocolOrchestratorValues, ComponentTreeDepthIsBounded) {
  ComponentRegistry registry;
  // Entry i lists entry i+1 as its only child, and the last entry names an id that is not
  // registered.
  constexpr int kChain = 100000;
  for (int i = 0; i < kChain; ++i) {
    registry.insert_or_assign("c" + std::to_string(i),
                              Json{{"c_id", "c" + std::to_string(i)},
                                   {"children", Json::array({"c" + std::to_string(i + 1)})}});
  }
  std::unordered_set<std::string> visited;
  const std::optional<Json> tree = build_component_tree("c0", registry, visited);
  ASSERT_TRUE(tree.has_value());
  int depth = 0;
  // Walks down the first child of each node and counts the edges until it reaches a node whose
  // "children" is empty.
  for (const Json* node = &*tree; !(*node)["children"].empty(); node = &(*node)["children"][0]) {
    ++depth;
  }
  // Expansion stops after 127 levels of descent, far short of the 100000-link chain.
  EXPECT_EQ(depth, 127);
}

TEST(ProtocolOrchestratorValues, CanonicalJson) {
  struct Row {
    std::string_view value;
    std::string_view canonical;
  };
  // Keys are sorted bytewise, so "B" comes before "a" and the UTF-8 bytes of "é" come after ASCII.
  // Keys named exactly "_raw" are removed at every depth, but "Output_raw" and a "_raw" string
  // inside an array stay. 1.0 keeps its float form.
  const Row rows[] = {
      {R"({"b": 1, "a": [{"_raw": "x", "d": 2, "c": 3}], "_raw": "y"})",
       R"({"a":[{"c":3,"d":2}],"b":1})"},
      {R"({"ab": 1, "a": 2, "B": 3, "é": 4, "Output_raw": 5})",
       R"({"B":3,"Output_raw":5,"a":2,"ab":1,"é":4})"},
      {R"([{"_raw": 1}, "_raw", 1.0])", R"([{},"_raw",1.0])"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compact(canonical_json(parse(row.value))), row.canonical) << row.value;
  }
}

}  // namespace
}  // namespace tolvane::protocol
