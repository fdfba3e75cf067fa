/*
 * Tests evaluation of model provider descriptions into configuration objects. Each row reads a
 * ModelProviderIR from JSON and evaluates it with a fresh Evaluator over a minimal shared IR,
 * using a scope built from a JSON object. The row compares the compact result or error text. The
 * rows show the output shape for each provider kind and how a configuration expression is
 * evaluated, including the forgiving second pass that turns unbound variables into their names.
 * Further tests check that effects of the first pass remain and that a whole model configuration
 * entry evaluates its model and embedding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/evaluator.h"
#include "ir/agent.h"
#include "ir/model_config.h"
#include "json/read.h"
#include "json/write.h"

namespace tolvane::eval {
namespace {

// A malformed test literal records a non-fatal failure and yields a default Json, so the row
// reports a mismatch instead of aborting.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << "bad test json: " << text;
  return value ? *value : Json();
}

std::string outcome(const Result<Json>& result) {
  return result ? json::compact(*result) : "error: " + result.error().message();
}

// Unlike the scope helper beside the evaluator tests, this one always parses, so rows give "{}"
// for an empty scope.
Scope make_scope(std::string_view members) {
  Scope scope;
  const Json object = parse(members);
  for (const auto& [key, value] : object.items()) scope.emplace(key, value);
  return scope;
}

// Built once on first use and shared by every row; these rows need nothing from the IR beyond its
// existence.
const ir::AgentIR& plain_ir() {
  static const ir::AgentIR ir = *ir::AgentIR::from_json_text(R"({"name": "agent"})");
  return ir;
}

struct Case {
  std::string name;
  std::string provider;  // a ModelProviderIR in its JSON form
  std::string scope;
  std::string expected;
};

std::string evaluate_provider(const Case& row) {
  // A provider that cannot be read gives a "bad test provider:" string that matches no expected
  // value.
  auto provider = ir::read_document<ir::ModelProviderIR>(row.provider);
  if (!provider) return "bad test provider: " + provider.error().to_string();
  Scope scope = make_scope(row.scope);
  // A fresh Evaluator per row, so nothing carries over between rows except the shared IR.
  return outcome(Evaluator(plain_ir()).evaluate_model_config(*provider, scope));
}

TEST(EvalModelConfig, ProviderKinds) {
  // openai, gemini and groq add a fixed base url, while custom copies its own url and id, even an
  // empty url. A config that is absent, or null in the positional custom form, leaves the config
  // key out. A literal null is kept as null. modelRef yields only {"ref": name}.
  const std::vector<Case> cases = {
      {"openai", R"({"type": "openai", "modelName": "gpt"})", "{}",
       R"({"provider":"openai","url":"https://api.openai.com/v1","modelName":"gpt"})"},
      {"gemini", R"({"type": "gemini", "modelName": "g", "config": ["literal", {"temperature": 0.2}]})", "{}",
       R"({"provider":"gemini","url":"https://generativelanguage.googleapis.com/v1beta","modelName":"g","config":{"temperature":0.2}})"},
      {"groq", R"({"type": "groq", "modelName": "l", "config": ["literal", null]})", "{}",
       R"({"provider":"groq","url":"https://api.groq.com/openai/v1","modelName":"l","config":null})"},
      {"custom", R"({"type": "custom", "modelName": "m", "url": "", "id": "local", "config": ["object", {"k": ["literal", 1]}]})",
       "{}", R"({"provider":"custom","id":"local","url":"","modelName":"m","config":{"k":1}})"},
      {"custom without config", R"(["custom", "local", "http://127.0.0.1:9/v1", "m", null])", "{}",
       R"({"provider":"custom","id":"local","url":"http://127.0.0.1:9/v1","modelName":"m"})"},
      {"model reference", R"({"type": "modelRef", "name": "fast"})", "{}", R"({"ref":"fast"})"},
  };
  for (const Case& row : cases) EXPECT_EQ(evaluate_provider(row), row.expected) << row.name;
}

TEST(EvalModelConfig, Configurations) {
  // Wraps a configuration's JSON in an openai provider with model name "m".
  auto openai = [](const std::string& config) {
    return R"({"type": "openai", "modelName": "m", "config": )" + config + "}";
  };
  // The expected openai output for that provider with the given evaluated configuration.
  auto with_config = [](const std::string& config) {
    return R"({"provider":"openai","url":"https://api.openai.com/v1","modelName":"m","config":)" + config + "}";
  };
  const std::string unknown_entry = R"(["object", {"temperature": ["literal", 0.5], "user": ["varRef", "userId"]}])";
  // An unbound variable standing alone as an entry, an element or the whole configuration becomes
  // its own name. An unbound variable under memberAccess or inside a template part still fails. A
  // missing context key still fails, as do errors other than unbound variables. The configuration
  // must be an expression node with text tags, not a plain object.
  const std::vector<Case> cases = {
      {"unknown variable entry gives its name", openai(unknown_entry), "{}", with_config(R"({"temperature":0.5,"user":"userId"})")},
      {"known variable entry gives its value", openai(unknown_entry), R"({"userId": 42})",
       with_config(R"({"temperature":0.5,"user":42})")},
      {"the whole configuration a variable", openai(R"(["varRef", "settings"])"), "{}", with_config(R"("settings")")},
      {"elements and nested entries", openai(R"(["array", [["varRef", "a"], ["object", {"b": ["varRef", "c"]}], ["literal", 1]]])"),
       "{}", with_config(R"(["a",{"b":"c"},1])")},
      {"a deeper unknown variable fails", openai(R"(["object", {"k": ["memberAccess", ["varRef", "nope"], ["x"]]}])"), "{}",
       "error: Variable not found: nope"},
      {"a text part with an unknown variable fails", openai(R"(["template", [["varRef", "nope"]]])"), "{}",
       "error: Variable not found: nope"},
      {"context value", openai(R"(["object", {"t": ["memberAccess", ["varRef", "context"], ["temp"]]}])"),
       R"({"context": {"temp": 0.1}})", with_config(R"({"t":0.1})")},
      {"missing context key", openai(R"(["object", {"t": ["memberAccess", ["varRef", "context"], ["temp"]]}])"),
       R"({"context": {}})",
       "error: Property 'temp' not found on context. If this is an agent context field, provide it in config.context "
       "or set_context before running."},
      {"other errors are not forgiven", openai(R"(["object", {"t": ["functionCall", "f", []]}])"), "{}",
       "error: Unknown function or tool: f"},
      {"literal object unchanged", openai(R"({"type": "literal", "value": {"b": [1, {"c": null}], "a": "x"}})"), "{}",
       with_config(R"({"b":[1,{"c":null}],"a":"x"})")},
      {"not an expression", openai(R"({"temperature": 0.5})"), "{}",
       "error: Evaluation error: Config parse error: missing field `type`"},
      {"tags are text", openai(R"([19, "f", []])"), "{}",
       "error: Evaluation error: Config parse error: invalid type: integer `19`, expected variant identifier"},
  };
  for (const Case& row : cases) EXPECT_EQ(evaluate_provider(row), row.expected) << row.name;
}

// The first pass runs to its failure before the forgiving second pass, so a declaration in it
// has already reached the caller's scope.
TEST(EvalModelConfig, FirstPassEffectsStay) {
  auto provider = ir::read_document<ir::ModelProviderIR>(
      R"({"type": "openai", "modelName": "m", "config": ["object", {"a": ["variableDeclaration", "d", ["literal", 1]], "b": ["varRef", "nope"]}]})");
  ASSERT_TRUE(provider.has_value());
  Scope scope;
  EXPECT_EQ(outcome(Evaluator(plain_ir()).evaluate_model_config(*provider, scope)),
            R"({"provider":"openai","url":"https://api.openai.com/v1","modelName":"m","config":{"a":null,"b":"nope"}})");
  // d is still bound after the second pass, showing that the failed first pass already wrote into
  // the caller's scope.
  ASSERT_TRUE(scope.contains("d"));
  EXPECT_EQ(json::compact(scope.at("d")), "1");
}

TEST(EvalModelConfig, ConfigurationEntry) {
  // The default configuration holds a groq model whose config reads ctx.k, a modelRef embedding
  // and a literal prompt.
  const auto ir = ir::AgentIR::from_json_text(R"({"name": "a", "modelConfig": [{"defaultConfig": {
      "model": {"type": "groq", "modelName": "l", "config": ["object", {"k": ["memberAccess", ["varRef", "ctx"], ["k"]]}]},
      "embedding": {"type": "modelRef", "name": "embed"}, "prompt": ["literal", "p"]}}]})");
  ASSERT_TRUE(ir.has_value()) << ir.error();
  const ir::ModelConfigIR& config = *ir->modelConfig.at(0).defaultConfig;
  const Evaluator evaluator(*ir);
  Scope scope = make_scope(R"({"context": {"k": 2}, "ctx": {"k": 2}})");
  // The entry evaluates its model provider: ctx.k resolves to 2 from the scope, and the output has
  // the groq shape.
  EXPECT_EQ(outcome(evaluator.evaluate_model_config_entry(config, scope)),
            R"({"provider":"groq","url":"https://api.groq.com/openai/v1","modelName":"l","config":{"k":2}})");
  // The embedding is a separate provider evaluated on its own, and a modelRef gives just its name.
  EXPECT_EQ(outcome(evaluator.evaluate_model_config(*config.embedding, scope)), R"({"ref":"embed"})");
}

}  // namespace
}  // namespace tolvane::eval
