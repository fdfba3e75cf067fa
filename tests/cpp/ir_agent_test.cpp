/*
 * Tests AgentIR::from_json_text on the object form, the 15-element array form, and on texts that
 * must be refused with an error ending in a line and column. Results go through changed_fields,
 * which compares the read agent's line-by-line summary with that of a default AgentIR, so each
 * expectation names only the fields the text set. Unknown members are skipped at any depth, and
 * known values stop at a nesting limit. A full agent fixture is checked against an expected
 * summary. It is also the seed for truncated prefixes, random edits and replacing every value with
 * other kinds, all of which must end in a record or a positioned error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ir/agent.h"
#include "ir_records_summary.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::ir {
namespace {

// Read in binary so the bytes, line endings included, match the stored fixture.
std::string data_file(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/ir/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields that differ from an agent that holds nothing, "key: summary" joined by "; ".
std::string changed_fields(const AgentIR& agent) {
  // Both summaries are walked line by line in step, which relies on agent_summary listing fields
  // in the same order for any agent.
  std::istringstream read(agent_summary(agent)), empty(agent_summary(AgentIR{}));
  std::string line, blank, out;
  while (std::getline(read, line) && std::getline(empty, blank)) {
    // Unchanged lines are dropped, so a text that sets only the name gives `name: "a"`.
    if (line == blank) continue;
    out += (out.empty() ? "" : "; ") + line;
  }
  return out;
}

// Success and failure both become one string, so each case compares with a single EXPECT_EQ.
std::string from_text(std::string_view text) {
  auto read = AgentIR::from_json_text(text);
  return read ? changed_fields(*read) : read.error();
}

// Messages may hold any text that was read, line breaks included.
const std::regex kPositioned("[\\s\\S]+ at line [0-9]+ column [0-9]+");

TEST(IrAgent, ReadsTheWholeText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Positions count characters from 1: in `{"name": "a"} x`, the x is the 15th character.
  // Duplicate struct fields are refused, while duplicate map keys keep the last value, as
  // helperToolGrants "h" shows. An explicit null on an optional field reads like an absent one.
  // The array form needs exactly 15 elements, and a 16th is reported as trailing characters.
  const Case cases[] = {
      {R"({})",
       R"(missing field `name` at line 1 column 2)"},
      {R"([])",
       R"(invalid length 0, expected struct AgentIR with 15 elements at line 1 column 2)"},
      {R"({"name": "a"})",
       R"(name: "a")"},
      {R"(["a"])",
       R"(name: "a")"},
      {" \n\t{\"name\": \"a\"}\r\n \t",
       R"(name: "a")"},
      {R"({"name": "a"} x)",
       R"(trailing characters at line 1 column 15)"},
      {R"({"name": "a"}{})",
       R"(trailing characters at line 1 column 14)"},
      {R"()",
       R"(EOF while parsing a value at line 1 column 0)"},
      {" \n  ",
       R"(EOF while parsing a value at line 2 column 2)"},
      {R"(5)",
       R"(invalid type: integer `5`, expected struct AgentIR at line 1 column 1)"},
      {R"({"name": "a", "name": "a"})",
       R"(duplicate field `name` at line 1 column 20)"},
      {R"({"name": "é", "name": 1})",
       R"(duplicate field `name` at line 1 column 21)"},
      {R"({"NAME": "a", "Name": "b"})",
       R"(missing field `name` at line 1 column 26)"},
      {R"({"name": "a", "tools": null})",
       R"(invalid type: null, expected a sequence at line 1 column 27)"},
      {R"({"name": "a", "customIntents": null, "types": null, "helperToolGrants": null, "helperHandoff": null, "input": null, "output": null, "context": null, "lifecycle": null})",
       R"(name: "a")"},
      {R"({"name": "a", "customIntents": [], "types": {}, "lifecycle": false})",
       R"(name: "a"; types: {}; lifecycle: false; customIntents: [])"},
      {R"({"name": "a", "helperHandoff": {"h": 5}})",
       R"(invalid type: integer `5`, expected a string at line 1 column 38)"},
      {R"({"name": "a", "helperToolGrants": {"h": "all", "k": null, "h": ["t"]}, "helperHandoff": {"h": "user", "h": "other"}})",
       R"(name: "a"; helperToolGrants: {h:["t"],k:null}; helperHandoff: {h:"other"})"},
      {R"({"name": "a", "types": {"T": {"isOutput": true, "properties": {}}, "T": [false, {"x": ["int", true]}]}})",
       R"(name: "a"; types: {T:Decl(false {x:Prop("int" true -)} [])})"},
      {R"({"tests": [1, "x"], "lifecycle": {"b": 1, "a": 2}, "name": "a", "unknown": {"deep": [[{"x": [null]}]]}})",
       R"(name: "a"; tests: [1,"x"]; lifecycle: {"b":1,"a":2})"},
      {R"({"name": "a", "x": [[[[1, 2,]]]]})",
       R"(expected value at line 1 column 29)"},
      {R"({"name": "a", "tests": [1, 2,]})",
       R"(trailing comma at line 1 column 30)"},
      {R"(["a", [], null, null, null, [], [], [], [], null, null, null, [], null, null])",
       R"(name: "a")"},
      {R"(["a", [], null, null, null, [], [], [], [], null, null, null, [], null, null, 0])",
       R"(trailing characters at line 1 column 79)"},
      {R"(["a", null])",
       R"(invalid type: null, expected a sequence at line 1 column 10)"},
      {R"({"name": "a", "workflows": [{"flowName": "w", "returns": 1, "body": [{"type": "expression", "value": {"type": 25, "value": 1}}]}]})",
       R"(invalid value: integer `25`, expected variant index 0 <= i < 25 at line 1 column 127)"},
      {R"({"name": "a", "modelConfig": [{"defaultConfig": {"model": {"type": 1, "modelName": "m"}, "prompt": 1}}]})",
       R"(invalid type: integer `1`, expected variant identifier at line 1 column 68)"},
      {"{\n  \"name\": \"a\",\n  \"tools\": [\n    {\"name\": \"t\"}\n  ]\n}",
       R"(missing field `params` at line 4 column 17)"},
      {R"({"name": "a", "helpers": [{"name": "h", "tools": [{"name": "t", "params": {}, "returns": {}, "examples": [1, }]}]})",
       R"(expected value at line 1 column 110)"},
      {R"({"name": "a", "components": [{"name": "c", "props": {}, "children": {"kind": "only", "components": ["x"], "kind": "all"}}]})",
       R"(duplicate field `kind` at line 1 column 112)"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text(c.text), c.expected) << c.text;
}

// Unknown values are skipped however deep they nest; a syntax error inside still counts.
TEST(IrAgent, SkipsUnknownValuesOfAnyDepth) {
  // Far deeper than the limit on known values, which fails at 128 levels, so skipping an unknown
  // value is not bound by that limit.
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(from_text(R"({"name": "a", "x": )" + deep + "}"), R"(name: "a")");
  const std::string broken = R"({"name": "a", "x": )" + std::string(depth, '[') + "}";
  // The prefix `{"name": "a", "x": ` is 19 characters; after 100000 '[' the '}' sits at column 19
  // + 100000 + 1, where a value was expected.
  EXPECT_EQ(from_text(broken), "expected value at line 1 column " + std::to_string(19 + depth + 1));
}

TEST(IrAgent, ReadsAFullAgent) {
  auto read = AgentIR::from_json_text(data_file("full_agent.json"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(agent_summary(*read), data_file("full_agent.expected"));

  // The body statements are whole expression trees.
  const auto& body = read->workflows.at(0).body;
  // std::get throws if the statement is another kind, which fails the test as an exception.
  const auto& declaration = std::get<expr::VariableDeclaration>(body.at(0).node);
  EXPECT_EQ(declaration.name, "order");
  const auto& call = std::get<expr::FunctionCall>(declaration.value->node);
  EXPECT_EQ(call.value, "search_orders");
  EXPECT_EQ(std::get<expr::VarRef>(call.args.at(0).node).value, "orderId");
  const auto& branch = std::get<expr::If>(body.at(1).node);
  // The If condition is compared as compact JSON text rather than as an expression tree.
  EXPECT_EQ(json::compact(branch.condition),
            R"({"type":"comparison","left":{"type":"varRef","value":"late"},"op":"==","right":true})");
  EXPECT_EQ(std::get<expr::Literal>(std::get<expr::Return>(branch.then.at(0).node).value->node).value,
            "refunded");
  // Assumes the fixture's first model config has both namedConfig and defaultConfig; one holds
  // native settings and the other does not.
  EXPECT_TRUE(read->modelConfig.at(0).namedConfig->at(0).settings.is_native());
  EXPECT_FALSE(read->modelConfig.at(0).defaultConfig->is_native());
}

TEST(IrAgent, NestingStopsAtTheDepthLimit) {
  // The agent's object and the "tests" list are two levels; 127 levels read, the 128th fails.
  const std::string prefix = R"({"name": "a", "tests": )";
  // With 126 lists, the agent object plus 126 lists make 127 levels, which read; 127 lists make
  // the 128th level, reported at that last '['.
  auto nested_tests = [&](std::size_t lists) {
    return prefix + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  EXPECT_EQ(from_text(nested_tests(126)),
            R"(name: "a"; tests: [)" + std::string(125, '[') + std::string(125, ']') + "]");
  EXPECT_EQ(from_text(nested_tests(127)),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));

  // Expression trees nest through the same limit: a body statement wrapping itself.
  auto nested_body = [](std::size_t levels) {
    // Each loop pass wraps the node in one more expression statement object, so the depth grows
    // with `levels`.
    std::string node = R"(["literal", 1])";
    for (std::size_t i = 0; i < levels; ++i) node = R"({"type": "expression", "value": )" + node + "}";
    return R"({"name": "a", "workflows": [{"flowName": "w", "returns": 1, "body": [)" + node + "]}]}";
  };
  EXPECT_TRUE(AgentIR::from_json_text(nested_body(100)));
  EXPECT_TRUE(from_text(nested_body(200)).starts_with("recursion limit exceeded at line 1 column "));
}

// Whatever the text, reading ends with a record or with one positioned error text.
void expect_read_or_error(std::string_view text) {
  auto read = AgentIR::from_json_text(text);
  // Successes are accepted as they are; only a refusal's text is checked.
  if (!read) EXPECT_TRUE(std::regex_match(read.error(), kPositioned)) << read.error();
}

TEST(IrAgent, HostileTextGivesAnErrorText) {
  const std::string full = data_file("full_agent.json");
  // Every prefix that stops before the closing brace.
  for (std::size_t length = 0; length <= full.find_last_of('}'); ++length) {
    const std::string_view prefix(full.data(), length);
    auto read = AgentIR::from_json_text(prefix);
    ASSERT_FALSE(read) << "prefix of " << length << " bytes read";
    ASSERT_TRUE(std::regex_match(read.error(), kPositioned)) << read.error();
  }

  // A fixed seed makes every edited text the same on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // Characters that change JSON structure; case 0 uses these, while case 1 writes any byte.
  const std::string significant = "{}[]:,\"\\ntfu0-1.e ";
  for (int round = 0; round < 3000; ++round) {
    std::string text = full;
    // One to four edits per round; each replaces one byte or erases one to eight bytes.
    for (int edits = 1 + random() % 4; edits > 0; --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = significant[random() % significant.size()]; break;
        case 1: text[at] = static_cast<char>(random() % 256); break;
        default: text.erase(at, 1 + random() % 8); break;
      }
    }
    expect_read_or_error(text);
  }
  for (int round = 0; round < 1000; ++round) {
    // Up to 63 random bytes, NUL included, unrelated to the fixture.
    std::string text(random() % 64, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    expect_read_or_error(text);
  }
}

// Every value of the full agent replaced in turn by a value of each other kind.
TEST(IrAgent, WrongKindsEverywhereGiveErrorTexts) {
  const Json full = *json::parse(data_file("full_agent.json"));
  const Json replacements[] = {nullptr, true, 0, -1, 1.5, "s", Json::array(), Json::object()};
  // flatten() names the leaves; every container on the way to one is a place too.
  std::set<std::string> places;
  // flatten() maps the JSON pointer of each leaf to its value.
  const Json leaves = full.flatten();
  for (const auto& [pointer, value] : leaves.items()) {
    // Walking parent pointers adds every enclosing container; the loop stops at the empty root
    // pointer, so the whole document is never replaced.
    for (auto place = Json::json_pointer(pointer); !place.empty(); place = place.parent_pointer()) {
      places.insert(place.to_string());
    }
  }
  std::size_t failures = 0;
  for (const std::string& place : places) {
    for (const Json& replacement : replacements) {
      Json changed = full;
      changed[Json::json_pointer(place)] = replacement;
      // The changed value is written out compactly and read back as text, so any error position
      // refers to that compact text.
      auto read = AgentIR::from_json_text(json::compact(changed));
      if (read) continue;
      ++failures;
      ASSERT_TRUE(std::regex_match(read.error(), kPositioned)) << read.error();
    }
  }
  EXPECT_GT(failures, places.size());  // most replacements are refused, none crashes
}

}  // namespace
}  // namespace tolvane::ir
