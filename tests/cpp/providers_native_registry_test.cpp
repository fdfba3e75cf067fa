/*
 * Checks the native tool registry end to end: an agent IR is parsed, NativeToolRegistry::build
 * turns it into entries, and render collects the OpenAI and Gemini tool declarations plus the
 * response format each provider derives from the registry's output schema. One test compares those
 * renderings with golden files and another with inline compact JSON per case. A third checks the
 * kind and declared name kept in each entry, and the last checks how parse_canonical_name splits a
 * prefixed name back into a call kind and a declared name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ir/agent.h"
#include "json/read.h"
#include "json/write.h"
#include "providers/native_registry.h"

namespace tolvane::providers {
namespace {

std::string read_data(const std::string& name) {
  // The path is rooted at the TOLVANE_TEST_DATA_DIR macro, and binary mode keeps the bytes
  // unchanged, so the comparison sees exactly what the file holds.
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/providers/native/" + name, std::ios::binary);
  // A missing file records a failure naming it, but the helper still returns, and reading from the
  // unopened stream then yields an empty string.
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  // Every trailing newline is removed before returning, so a file ending in two newlines compares
  // as if it had none.
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ir::AgentIR read_agent(std::string_view text) {
  auto agent = ir::AgentIR::from_json_text(text);
  EXPECT_TRUE(agent.has_value()) << (agent ? "" : agent.error());
  // On failure a default AgentIR is returned, so the calling test keeps running and reports its
  // own mismatches.
  return agent ? std::move(*agent) : ir::AgentIR{};
}

Json as_array(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

// An absent response format becomes JSON null, which is why cases without an output expect the
// text null.
Json or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

// Everything a provider request receives from one registry: its tool list and response format.
struct Rendered {
  Json openai_tools;
  Json openai_format;
  Json gemini_tools;
  Json gemini_format;
};

// Both response formats come from registry.output_schema alone, while the tool lists come from the
// registry's entries; the field order matches Rendered.
Rendered render(const NativeToolRegistry& registry) {
  return {as_array(registry.openai_tools()), or_null(openai_response_format(registry.output_schema)),
          as_array(registry.gemini_tools()), or_null(gemini_response_format(registry.output_schema))};
}

TEST(ProvidersNativeRegistry, GoldenDeclarationsAndFormats) {
  const ir::AgentIR base = read_agent(read_data("agent.json"));
  const auto outputs = json::parse(read_data("outputs.json"));
  ASSERT_TRUE(outputs.has_value());

  Json openai = Json::object();
  Json gemini = Json::object();
  // Both golden objects start with an empty tools array and an empty response_format object, so
  // the expected shape holds even when outputs.json lists no cases.
  for (Json* golden : {&openai, &gemini}) {
    (*golden)["tools"] = Json::array();
    (*golden)["response_format"] = Json::object();
  }
  for (const auto& [case_name, output] : outputs->items()) {
    // Each case copies the shared base agent and replaces only its output, so no case sees another
    // case's output.
    ir::AgentIR agent = base;
    agent.output = output;
    const Rendered rendered = render(NativeToolRegistry::build(agent, true));
    // The declarations do not depend on the output; the last case's stand for all.
    openai["tools"] = rendered.openai_tools;
    gemini["tools"] = rendered.gemini_tools;
    // Formats are keyed by case name, so each entry of outputs.json gets its own slot in the
    // golden file.
    openai["response_format"][case_name] = rendered.openai_format;
    gemini["response_format"][case_name] = rendered.gemini_format;
  }
  // The golden files are compared as pretty-printed text, so key order and layout both matter.
  EXPECT_EQ(json::pretty(openai), read_data("openai.json"));
  EXPECT_EQ(json::pretty(gemini), read_data("gemini.json"));
}

// Each case pairs agent IR text and a strict flag with the compact JSON expected for every
// rendered piece; no declarations yield empty arrays, and no output yields null.
TEST(ProvidersNativeRegistry, Declarations) {
  struct Case {
    std::string_view name;
    std::string_view ir;
    bool strict;
    std::string_view openai_tools;
    std::string_view openai_format;
    std::string_view gemini_tools;
    std::string_view gemini_format;
  };
  constexpr std::string_view kAnswer = R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})";
  // OpenAI wraps the schema in a json_schema object named TolvaneOutput with strict true, while
  // Gemini gives a JSON mime type beside responseJsonSchema.
  const std::string openai_answer = R"({"type":"json_schema","json_schema":{"name":"TolvaneOutput","schema":)" +
                                    std::string(kAnswer) + R"(,"strict":true}})";
  const std::string gemini_answer =
      R"({"responseMimeType":"application/json","responseJsonSchema":)" + std::string(kAnswer) + "}";
  // In the fourth case the second search tool replaces the first, so its empty description and its
  // nullable but still required q win, and the workflow of the same name stays a separate
  // workflow_search entry. In the last case strict is off, so optional x is left out of required,
  // but the OpenAI declaration still carries strict true.
  const Case cases[] = {
      {"nothing declared", R"({"name":"a"})", true, "[]", "null", "[]", "null"},
      {"output without tools", R"({"name":"a","output":{"properties":{"a":{"type":"string","optional":false}}}})",
       true, "[]", openai_answer, "[]", gemini_answer},
      {"null output", R"({"name":"a","output":null})", true, "[]", "null", "[]", "null"},
      {"later tool of one name wins; kinds stay apart",
       R"({"name":"a","tools":[{"name":"search","description":"old","params":{},"returns":null},)"
       R"({"name":"search","params":{"q":{"type":"string","optional":true}},"returns":null}],)"
       R"("workflows":[{"flowName":"search","returns":null}]})",
       true,
       R"([{"type":"function","function":{"name":"tool_search","description":"","parameters":)"
       R"({"type":"object","properties":{"q":{"type":["string","null"]}},"required":["q"],"additionalProperties":false},"strict":true}},)"
       R"({"type":"function","function":{"name":"workflow_search","description":"","parameters":)"
       R"({"type":"object","properties":{},"additionalProperties":false},"strict":true}}])",
       "null",
       R"([{"functionDeclarations":[{"name":"tool_search","description":"","parametersJsonSchema":)"
       R"({"type":"object","properties":{"q":{"type":["string","null"]}},"required":["q"],"additionalProperties":false}},)"
       R"({"name":"workflow_search","description":"","parametersJsonSchema":{"type":"object","properties":{},"additionalProperties":false}}]}])",
       "null"},
      {"not strict: optional left out of required, declaration still strict",
       R"({"name":"a","helpers":[{"name":"h","description":"d","input":{"kind":"properties","fields":{"x":{"type":"int","optional":true}}}}]})",
       false,
       R"([{"type":"function","function":{"name":"helper_h","description":"d","parameters":)"
       R"({"type":"object","properties":{"x":{"type":"number"}},"additionalProperties":false},"strict":true}}])",
       "null",
       R"([{"functionDeclarations":[{"name":"helper_h","description":"d","parametersJsonSchema":)"
       R"({"type":"object","properties":{"x":{"type":"number"}},"additionalProperties":false}}]}])",
       "null"},
  };
  for (const Case& c : cases) {
    const Rendered rendered = render(NativeToolRegistry::build(read_agent(c.ir), c.strict));
    EXPECT_EQ(json::compact(rendered.openai_tools), c.openai_tools) << c.name;
    EXPECT_EQ(json::compact(rendered.openai_format), c.openai_format) << c.name;
    EXPECT_EQ(json::compact(rendered.gemini_tools), c.gemini_tools) << c.name;
    EXPECT_EQ(json::compact(rendered.gemini_format), c.gemini_format) << c.name;
  }
}

// A tool and a workflow share the name get_weather, and a helper's name contains an underscore;
// each must keep an entry of its own.
TEST(ProvidersNativeRegistry, EntriesKeepKindAndDeclaredName) {
  const ir::AgentIR agent = read_agent(
      R"({"name":"a","tools":[{"name":"get_weather","params":{},"returns":null}],)"
      R"("workflows":[{"flowName":"get_weather","returns":null}],"helpers":[{"name":"x_y"}]})");
  const NativeToolRegistry registry = NativeToolRegistry::build(agent, true);
  struct Case {
    std::string_view canonical;
    session::CallKind kind;
    std::string_view declared;
  };
  const Case cases[] = {
      {"tool_get_weather", session::CallKind::Tool, "get_weather"},
      {"workflow_get_weather", session::CallKind::Workflow, "get_weather"},
      {"helper_x_y", session::CallKind::Helper, "x_y"},
  };
  // Exactly three entries means the shared name did not collapse two kinds into one.
  ASSERT_EQ(registry.tools.size(), std::size(cases));
  for (const Case& c : cases) {
    const auto found = registry.tools.find(c.canonical);
    ASSERT_NE(found, registry.tools.end()) << c.canonical;
    // The map key and the entry's name are the same canonical string, while declared_name keeps
    // the name without its prefix.
    EXPECT_EQ(found->second.name, c.canonical);
    EXPECT_EQ(found->second.kind, c.kind) << c.canonical;
    EXPECT_EQ(found->second.declared_name, c.declared) << c.canonical;
  }
}

// The prefix must be exactly tool_, workflow_ or helper_, in lower case and at the very start; the
// rest is kept verbatim, so it may be empty or begin with another underscore, while toolbox,
// tools_x, Tool_x and my_tool_x are rejected.
TEST(ProvidersNativeRegistry, ParseCanonicalName) {
  struct Case {
    std::string_view name;
    std::optional<std::pair<session::CallKind, std::string_view>> expected;
  };
  const Case cases[] = {
      {"tool_get_weather", std::pair{session::CallKind::Tool, "get_weather"}},
      {"workflow_refund", std::pair{session::CallKind::Workflow, "refund"}},
      {"helper_billing", std::pair{session::CallKind::Helper, "billing"}},
      {"helper_", std::pair{session::CallKind::Helper, ""}},
      {"tool__x", std::pair{session::CallKind::Tool, "_x"}},
      {"toolbox", std::nullopt},
      {"tools_x", std::nullopt},
      {"Tool_x", std::nullopt},
      {"my_tool_x", std::nullopt},
      {"_tool", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_canonical_name(c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::providers
