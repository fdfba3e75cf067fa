// Registration: the key-path tables and skeletons each kind of declaration gives, and the
// registry lookups the passes use.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/reader.h"
#include "json/read.h"
#include "json/write.h"
#include "protocol/orchestrator.h"

namespace tolvane::protocol {
namespace {

Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

ir::TypeTable sample_types() {
  auto types = ir::read_document<ir::TypeTable>(R"({
    "Addr": {"isOutput": false, "properties": {
        "street": {"type": "string", "optional": false},
        "city": {"type": "string", "optional": false}}}
  })");
  EXPECT_TRUE(types.has_value());
  return types ? std::move(*types) : ir::TypeTable();
}

// "{table} {skeleton}": the table as {flat name: path}, "-" for a missing table or skeleton.
std::string describe(const KeyPathTables& tables, const Skeletons& skeletons,
                     const std::string& name) {
  std::string out = "-";
  if (const ir::PathMap* table = find_key_paths(tables, name)) {
    Json object = Json::object();
    for (const auto& [flat, path] : *table) object[flat] = path;
    out = json::compact(object);
  }
  const Json* skeleton = find_skeleton(skeletons, name);
  return out + " " + (skeleton != nullptr ? json::compact(*skeleton) : "-");
}

struct Row {
  const char* name;
  std::function<void(Orchestrator&, const ir::TypeTable*)> register_it;
  std::function<std::string(const OrchestratorRegistry&)> look_up;
  std::string_view expected;
};

void check(const std::vector<Row>& rows) {
  const ir::TypeTable types = sample_types();
  for (const Row& row : rows) {
    Orchestrator orchestrator;
    row.register_it(orchestrator, &types);
    EXPECT_EQ(row.look_up(orchestrator.registry()), row.expected) << row.name;
  }
}

std::function<std::string(const OrchestratorRegistry&)> tool(std::string name) {
  return [name](const OrchestratorRegistry& r) {
    return describe(r.tool_key_paths, r.tool_skeletons, name);
  };
}

std::function<std::string(const OrchestratorRegistry&)> helper(std::string name) {
  return [name](const OrchestratorRegistry& r) {
    return describe(r.helper_key_paths, r.helper_skeletons, name);
  };
}

std::function<std::string(const OrchestratorRegistry&)> component(std::string name) {
  return [name](const OrchestratorRegistry& r) {
    return describe(r.component_key_paths, r.component_skeletons, name);
  };
}

std::function<std::string(const OrchestratorRegistry&)> outputs(std::vector<std::string> names) {
  return [names](const OrchestratorRegistry& r) {
    std::string out;
    for (const std::string& name : names) {
      out += name + "=" + describe(r.output_key_paths, r.output_skeletons, name) + ";";
    }
    return out;
  };
}

ir::ComponentIR read_component(std::string_view text) {
  auto read = ir::read_document<ir::ComponentIR>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? std::move(*read) : ir::ComponentIR{};
}

TEST(ProtocolOrchestratorRegistry, CallsAndCustomIntents) {
  check({
      {"fields flattened and nested",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_tool("book", parse(R"({"nights": "int",
             "guest": {"type": {"type": "object", "properties": {"name": "string"}}},
             "home": {"type": {"type": "typeRef", "name": "Addr"}}})"), t);
       },
       tool("book"),
       R"({"guest_name":["guest","name"],"home_city":["home","city"],)"
       R"("home_street":["home","street"],"nights":["nights"]} )"
       R"({"nights":{"$state":"pending"},"guest":{"name":{"$state":"pending"}},)"
       R"("home":{"street":{"$state":"pending"},"city":{"$state":"pending"}}})"},
      {"no fields: a skeleton but no table",
       [](Orchestrator& o, const ir::TypeTable* t) { o.register_tool("ping", parse("{}"), t); },
       tool("ping"), "- {}"},
      {"registered again without fields: the table stays, the skeleton is replaced",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_tool("t", parse(R"({"a": "string"})"), t);
         o.register_tool("t", parse("null"), t);
       },
       tool("t"), R"({"a":["a"]} {})"},
      {"workflow parameters",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_workflow("plan", parse(R"({"to": "string", "@examples": []})"), t);
       },
       [](const OrchestratorRegistry& r) {
         return describe(r.workflow_key_paths, r.workflow_skeletons, "plan");
       },
       // The table is every flattened member; the skeleton leaves annotations out.
       R"({"@examples":["@examples"],"to":["to"]} {"to":{"$state":"pending"}})"},
      {"custom intent fields",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_custom_intent("escalate", parse(R"({"level": "int", "tags": {"type": "array"}})"), t);
       },
       [](const OrchestratorRegistry& r) {
         return describe(r.custom_intent_key_paths, r.custom_intent_skeletons, "escalate");
       },
       R"({"level":["level"],"tags":["tags"]} {"level":{"$state":"pending"},"tags":[]})"},
  });
}

TEST(ProtocolOrchestratorRegistry, HelperInputs) {
  const auto with_input = [](std::optional<std::string_view> input) {
    return [input](Orchestrator& o, const ir::TypeTable* t) {
      o.register_schema("h", input ? std::optional<Json>(parse(*input)) : std::nullopt, t);
    };
  };
  check({
      {"absent", with_input(std::nullopt), helper("h"),
       R"({"input":["input"]} {"input":{"$state":"pending"}})"},
      {"null", with_input("null"), helper("h"),
       R"({"input":["input"]} {"input":{"$state":"pending"}})"},
      {"direct, a declared object type",
       with_input(R"({"kind": "direct", "type": {"type": "typeRef", "name": "Addr"}})"),
       helper("h"),
       R"({"city":["city"],"street":["street"]} )"
       R"({"street":{"$state":"pending"},"city":{"$state":"pending"}})"},
      {"direct, a plain type", with_input(R"({"kind": "direct", "type": "string"})"), helper("h"),
       R"({"input":["input"]} {"input":{"$state":"pending"}})"},
      {"properties with fields",
       with_input(R"({"kind": "properties", "fields": {"topic": "string"}})"), helper("h"),
       R"({"topic":["topic"]} {"topic":{"$state":"pending"}})"},
      {"an object type node",
       with_input(R"({"type": "object", "properties": {"q": "string"}})"), helper("h"),
       R"({"q":["q"]} {"q":{"$state":"pending"}})"},
      {"plain members without kind and annotations",
       with_input(R"({"kind": "other", "@examples": [], "topic": "string"})"), helper("h"),
       R"({"topic":["topic"]} {"topic":{"$state":"pending"}})"},
      {"only annotations", with_input(R"({"kind": "other", "__x": 1})"), helper("h"), "- {}"},
      {"a text", with_input(R"("free text")"), helper("h"), "- {}"},
  });
}

TEST(ProtocolOrchestratorRegistry, ComponentsAndOutput) {
  check({
      {"props, two actions, children",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_component(read_component(R"({"name": "Card",
             "props": {"title": {"type": "string", "optional": false}},
             "action": {"open": [{"name": "a"}], "close": [{"name": "b"}]},
             "children": {"kind": "all"}})"), t);
       },
       component("Card"),
       R"({"title":["props","title"],"action_open":["action","open"],)"
       R"("action_close":["action","close"]} {"props":{"title":{"$state":"pending"}},)"
       R"("action":{"open":{"$state":"pending"},"close":{"$state":"pending"}},"children":[]})"},
      {"props without fields",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_component(read_component(R"({"name": "Rule", "props": {}})"), t);
       },
       component("Rule"), "- {}"},
      {"output variants",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_output_schema(parse(R"({"__variants": {
             "Yes": {"properties": {"why": "string"}}, "No": {"code": "int"}}})"), t);
       },
       outputs({"Yes", "No", "Output"}),
       R"(Yes={"why":["why"]} {"why":{"$state":"pending"}};)"
       R"(No={"code":["code"]} {"code":{"$state":"pending"}};Output=- -;)"},
      {"a single output",
       [](Orchestrator& o, const ir::TypeTable* t) {
         o.register_output_schema(parse(R"({"title": "string", "score": "number"})"), t);
       },
       outputs({"Output"}),
       R"(Output={"score":["score"],"title":["title"]} )"
       R"({"title":{"$state":"pending"},"score":{"$state":"pending"}};)"},
  });
}

TEST(ProtocolOrchestratorRegistry, Lookups) {
  Orchestrator o;
  o.register_component(read_component(R"({"name": "Card",
      "props": {"title": "string", "size": {"type": {"type": "object", "properties": {"w": "int"}}}},
      "action": {"open": [{"name": "a"}]}})"), nullptr);
  o.register_custom_intent("escalate", parse(R"({"level": "int"})"), nullptr);
  struct LookupRow {
    const char* name;
    std::function<Json()> look_up;
    std::string_view expected;
  };
  const LookupRow rows[] = {
      {"component props remapped",
       [&] { return o.remap_component_props("Card", parse(R"({"size_w": 3, "title": "T", "action_open": "go", "x": 1})")); },
       R"({"props":{"size":{"w":3},"title":"T"},"action":{"open":"go"},"x":1})"},
      {"unknown component unchanged",
       [&] { return o.remap_component_props("Nope", parse(R"({"size_w": 3})")); }, R"({"size_w":3})"},
      {"component skeleton merged",
       [&] { return o.merge_component_skeleton("Card", parse(R"({"props": {"title": "T"}})")); },
       R"({"props":{"title":"T","size":{"w":{"$state":"pending"}}},"action":{"open":{"$state":"pending"}}})"},
      {"custom intent skeleton merged",
       [&] { return o.merge_custom_intent_skeleton("escalate", parse(R"({"reason": "x"})")); },
       R"({"level":{"$state":"pending"},"reason":"x"})"},
      {"unregistered intent: a copy of the value",
       [&] { return o.merge_custom_intent_skeleton("other", parse(R"({"a": 1})")); }, R"({"a":1})"},
      {"unregistered intent, null value",
       [&] { return o.merge_custom_intent_skeleton("other", Json()); }, "{}"},
  };
  for (const LookupRow& row : rows) EXPECT_EQ(json::compact(row.look_up()), row.expected) << row.name;
}

}  // namespace
}  // namespace tolvane::protocol
