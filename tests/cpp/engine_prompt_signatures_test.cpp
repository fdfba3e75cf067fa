/*
 * Tests that turn JSON values and IR declarations into the compact type text used in prompts:
 * value text, value and placeholder lines, field lines, parameter lists, signatures, action
 * targets and component signatures. Each test is a table of cases. A case gives its input as JSON
 * or IR text, and the rendered string must match exactly, with the case name reported on a
 * mismatch. The tables fix the rules: keys are sorted by bytes, dunder keys are left out, one
 * wrapper level is unwrapped, and nested or named object fields are flattened into
 * underscore-joined names.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt/signatures.h"
#include "engine/prompt/value_text.h"
#include "engine_prompt_support.h"
#include "json/read.h"

namespace tolvane::engine {
namespace {

using testing::agent_from;

// A text that does not parse fails the current test but still returns a null Json, so the case
// runs on and reports its own mismatch instead of dereferencing an empty optional.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TEST(EnginePromptSignatures, RenderTypeText) {
  struct Case {
    std::string_view name;
    std::string_view value;  // JSON text
    std::string_view expected;
  };
  // The "line feed, tab and backslash" expectation is an ordinary string literal, so the output
  // holds a real line feed, a real tab and a single backslash; only double quotes are escaped. An
  // empty object renders as "{  }" with two spaces. In byte order "Z" (0x5A) comes before "z"
  // (0x7A), and both come before "é", whose UTF-8 lead byte is 0xC3. An object is treated as a
  // wrapper only when it has both "type" set to literal, object or array and a "value" key.
  const Case cases[] = {
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"integer", "-42", "-42"},
      {"float", "12.5", "12.5"},
      {"whole float keeps its fraction", "1.0", "1.0"},
      {"large float in exponent form", "1e16", "1e16"},
      {"string", R"("Oslo")", R"("Oslo")"},
      {"double quote escaped", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"line feed, tab and backslash pass through", R"("a\nb\tc\\d")", "\"a\nb\tc\\d\""},
      {"empty array", "[]", "[]"},
      {"nested array", R"([1, [true, null], "x"])", R"([1, [true, null], "x"])"},
      {"object keys sorted, dunder keys left out", R"({"b": 1, "a": [true, null], "__meta": 2})",
       "{ a: [true, null], b: 1 }"},
      {"single underscore and lone dunder", R"({"_a": 1, "__": 2, "z": 3})", "{ _a: 1, z: 3 }"},
      {"keys sorted by bytes", R"({"é": 1, "z": 2, "Z": 3})", "{ Z: 3, z: 2, é: 1 }"},
      {"empty object", "{}", "{  }"},
      {"only dunder keys", R"({"__a": 1, "__schema_name": "x"})", "{  }"},
      {"nested object", R"({"user": {"name": "Ada", "age": 36}})", R"({ user: { age: 36, name: "Ada" } })"},
      {"literal wrapper", R"({"type": "literal", "value": 5})", "5"},
      {"object wrapper", R"({"type": "object", "value": {"x": 1}})", "{ x: 1 }"},
      {"array wrapper, its items unwrapped in turn",
       R"({"type": "array", "value": [1, {"type": "literal", "value": "a"}]})", R"([1, "a"])"},
      {"wrapper without value is an ordinary object", R"({"type": "literal"})", R"({ type: "literal" })"},
      {"other type word is an ordinary object", R"({"type": "string", "value": 1})",
       R"({ type: "string", value: 1 })"},
      {"one unwrapping per call", R"({"type": "literal", "value": {"type": "literal", "value": 5}})",
       R"({ type: "literal", value: 5 })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_type_text(parse(c.value)), c.expected) << c.name;
  }
}

// Values built in memory can nest deeper than any IR text; the walk stops instead of
// exhausting the stack.
TEST(EnginePromptSignatures, RenderTypeTextStopsAtDepthLimit) {
  Json value = 1;
  // Each pass wraps the previous value in a one-element array, so the 1 ends up 100000 arrays
  // deep, far past any limit.
  for (int i = 0; i < 100000; ++i) value = Json::array({std::move(value)});
  const std::string text = render_type_text(value);
  // After kMaxValueTextDepth arrays, the remaining subtree is written as null, and the bracket
  // counts stay balanced.
  EXPECT_EQ(text, std::string(kMaxValueTextDepth, '[') + "null" + std::string(kMaxValueTextDepth, ']'));
}

TEST(EnginePromptSignatures, ValueAndPlaceholderLines) {
  EXPECT_EQ(value_line("city", parse(R"("Oslo")")), R"(city: "Oslo")");
  EXPECT_EQ(value_line("filter", parse(R"({"type": "object", "value": {"b": 2, "a": 1}})")),
            "filter: { a: 1, b: 2 }");
  // The descriptor fields are name, path, type, description and optional flag. A string field's
  // placeholder is the quoted word value, not its type name.
  EXPECT_EQ(placeholder_line(ir::FieldDescriptor{"column", {"column"}, "string", std::nullopt, false}),
            R"(column: "value")");
}

TEST(EnginePromptSignatures, FieldLine) {
  struct Case {
    ir::FieldDescriptor field;
    std::string_view expected;
  };
  const Case cases[] = {
      {{"city", {"city"}, "string", "Name of the city", false}, "city: string /* Name of the city */"},
      {{"limit", {"limit"}, "number", std::nullopt, true}, "limit?: number"},
      {{"to_zip", {"to", "zip"}, "string", "", true}, "to_zip?: string /*  */"},
      {{"raw", {"raw"}, "{ a: string }[]", " keep */ as is ", false}, "raw: { a: string }[] /*  keep */ as is  */"},
  };
  // Case has no name, so the expected text serves as the failure label.
  for (const Case& c : cases) EXPECT_EQ(field_line(c.field), c.expected) << c.expected;
}

TEST(EnginePromptSignatures, ParamsAndSignatureText) {
  struct Case {
    std::string_view name;
    std::string_view declaration;
    std::string_view expected_params;
    std::string_view expected_signature;  // of "lookup"
  };
  // Fields are sorted by name and the IR type "int" renders as number. A null, empty or non-object
  // declaration gives no parameters, and then signature_text drops the parentheses. The nested
  // "to" object is flattened into to_city and to_zip, sorted, and both take the parent's optional
  // mark.
  const Case cases[] = {
      {"two fields, sorted, one described",
       R"({"limit": {"type": "int", "optional": true}, "city": {"type": "string", "optional": false, "description": "Name of the city"}})",
       "city: string /* Name of the city */, limit?: number",
       "lookup(city: string /* Name of the city */, limit?: number)"},
      {"empty object", "{}", "", "lookup"},
      {"null", "null", "", "lookup"},
      {"not an object", R"(["city"])", "", "lookup"},
      {"nested object flattened",
       R"({"to": {"type": "object", "properties": {"zip": "string", "city": "string"}, "optional": true}})",
       "to_city?: string, to_zip?: string", "lookup(to_city?: string, to_zip?: string)"},
  };
  for (const Case& c : cases) {
    // No type table is given, so none of these declarations can refer to named types.
    const std::string params = params_text(parse(c.declaration), nullptr);
    EXPECT_EQ(params, c.expected_params) << c.name;
    EXPECT_EQ(signature_text("lookup", params), c.expected_signature) << c.name;
  }
}

TEST(EnginePromptSignatures, SignatureTextTrimsOnlyToDecide) {
  struct Case {
    std::string_view params;
    std::string_view expected;
  };
  // signature_text trims only to decide whether the parameters are blank. U+3000 and U+00A0 count
  // as blank, but U+200B does not. Non-blank parameters are inserted untrimmed, so " a: string "
  // keeps its outer spaces.
  const Case cases[] = {
      {"", "run"},
      {"   ", "run"},
      {"\t\n", "run"},
      {"\u3000\u00a0", "run"},  // Unicode white space counts too
      {" a: string ", "run( a: string )"},
      {"\u200b", "run(\u200b)"},  // zero-width space is no white space
  };
  for (const Case& c : cases) EXPECT_EQ(signature_text("run", c.params), c.expected) << c.expected;
}

TEST(EnginePromptSignatures, ActionTargetText) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> params;
    std::string_view expected;
  };
  // A missing params value, an empty object or a non-object all give the bare target name.
  // Otherwise the fields are rendered like params_text, sorted and with "?" for optional fields,
  // inside parentheses.
  const Case cases[] = {
      {"no params", std::nullopt, "open"},
      {"params declaring nothing", "{}", "open"},
      {"params of the wrong kind", "[1]", "open"},
      {"params with fields",
       R"({"id": {"type": "string", "optional": false}, "mode": {"type": "string", "optional": true}})",
       "open(id: string, mode?: string)"},
  };
  for (const Case& c : cases) {
    // The target starts without params, and params are set only when the case supplies them, so
    // "no params" is a true nullopt and not a null Json.
    ir::ComponentActionTargetIR target{"open", std::nullopt};
    if (c.params) target.params = parse(*c.params);
    EXPECT_EQ(action_target_text(target, nullptr), c.expected) << c.name;
  }
}

TEST(EnginePromptSignatures, ComponentSignatureLines) {
  struct Case {
    std::string_view name;
    std::string_view agent;  // the first component is rendered
    std::string_view expected;
  };
  // Unlike signature_text, a component always gets parentheses, even when empty. Action keys are
  // sorted by bytes ("Zap" < "apply" < "zoom") and each becomes "action_<key>: " followed by its
  // targets joined by " | " in list order. An "only" children list keeps its given order. An empty
  // target list or children list leaves nothing after the colon. The typeRef to Money is resolved
  // through the agent's types and flattened into price_currency and price_value, with float
  // rendered as number.
  const Case cases[] = {
      {"properties, one action, all children",
       R"({"name": "a", "components": [{"name": "Card",
           "props": {"title": {"type": "string", "optional": false}},
           "action": {"select": [{"name": "open"}]}, "children": {"kind": "all"}}]})",
       "Card(title: string, action_select: open, children: all)"},
      {"nothing to show", R"({"name": "a", "components": [{"name": "Card", "props": {}}]})", "Card()"},
      {"props null", R"({"name": "a", "components": [{"name": "Card", "props": null}]})", "Card()"},
      {"actions in byte order, targets in list order",
       R"({"name": "a", "components": [{"name": "T", "props": {},
           "action": {"zoom": [{"name": "in"}], "Zap": [{"name": "b"}, {"name": "a", "params": {"n": {"type": "int", "optional": false}}}],
                      "apply": [{"name": "go", "params": {}}]}}]})",
       "T(action_Zap: b | a(n: number), action_apply: go, action_zoom: in)"},
      {"action without targets", R"({"name": "a", "components": [{"name": "B", "props": {}, "action": {"x": []}}]})",
       "B(action_x: )"},
      {"only these children",
       R"({"name": "a", "components": [{"name": "List", "props": {}, "children": {"kind": "only", "components": ["Row", "Header"]}}]})",
       "List(children: Row | Header)"},
      {"children limited to none",
       R"({"name": "a", "components": [{"name": "Leaf", "props": {}, "children": {"kind": "only", "components": []}}]})",
       "Leaf(children: )"},
      {"named type in props",
       R"({"name": "a", "types": {"Money": {"isOutput": false, "properties": {"value": {"type": "float", "optional": false}, "currency": {"type": "string", "optional": false}}}},
           "components": [{"name": "Price", "props": {"price": {"type": {"type": "typeRef", "name": "Money"}, "optional": false}}}]})",
       "Price(price_currency: string, price_value: number)"},
  };
  for (const Case& c : cases) {
    const ir::AgentIR agent = agent_from(c.agent);
    // agent_from returns an empty agent when the IR text fails to read, so this stops the test
    // before front() is called on an empty list.
    ASSERT_FALSE(agent.components.empty()) << c.name;
    // The table is passed only when the agent declares types; otherwise nullptr, as in the other
    // tests.
    const ir::TypeTable* types = agent.types ? &*agent.types : nullptr;
    EXPECT_EQ(component_signature_lines(agent.components.front(), types), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::engine
