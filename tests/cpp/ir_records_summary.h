/*
 * Builds the one-line summary texts that the IR record tests compare against. A family of summary
 * overloads, one per record type plus generic ones for std::optional, std::vector and Map, recurse
 * into one another. call joins the summaries of a record's parts into "Name(a b c)". read_summary
 * reads a whole text with read_document and returns either the summary or the error text.
 * agent_summary lays an AgentIR out one field per line.
 */
#pragma once
// One-line texts of read IR records, so that a test row can state everything a record holds in
// its expected text: texts quoted, raw JSON compact, none as "-", lists in brackets, maps in
// braces in their stored order, expression nodes by their tag.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/agent.h"
#include "json/write.h"

namespace tolvane::ir {

// The overloads are declared before call and the container templates are defined. This lets those
// templates reach the overloads for standard types such as std::string and bool, which
// argument-dependent lookup would not find.
std::string summary(const std::string& text);
std::string summary(bool flag);
std::string summary(const Json& value);
std::string summary(const ExpressionIR& node);
std::string summary(const ToolIR& tool);
std::string summary(const CustomIntentIR& intent);
std::string summary(const ComponentActionTargetIR& target);
std::string summary(const ComponentChildrenIR& children);
std::string summary(const ComponentIR& component);
std::string summary(const ModelProviderIR& provider);
std::string summary(const ModelConfigIR& config);
std::string summary(const NamedModelConfigIR& named);
std::string summary(const ModelConfigBlockIR& block);
std::string summary(const TypePropertyIR& property);
std::string summary(const TypeDeclIR& declaration);
std::string summary(const WorkflowIR& workflow);
std::string summary(const HelperIR& helper);
template <class T>
std::string summary(const std::optional<T>& value);
template <class T>
std::string summary(const std::vector<T>& items);
template <class T>
std::string summary(const Map<T>& map);

// "Name(a b c)" from the summaries of the parts.
template <class... Parts>
std::string call(std::string_view name, const Parts&... parts) {
  std::string out(name);
  out += '(';
  bool first = true;
  ((out += (first ? "" : " ") + summary(parts), first = false), ...);
  out += ')';
  return out;
}

inline std::string summary(const std::string& text) {
  std::string out;
  // write_string gives the JSON-quoted form with escapes, which is why names appear quoted in
  // expected texts.
  json::write_string(out, text);
  return out;
}
inline std::string summary(bool flag) { return flag ? "true" : "false"; }
inline std::string summary(const Json& value) { return json::compact(value); }
// Only the tag is printed, so two expressions with the same tag summarize alike.
inline std::string summary(const ExpressionIR& node) { return std::string(node.tag()); }

template <class T>
std::string summary(const std::optional<T>& value) {
  // An empty optional prints "-". This is how a null config and a left-out config both appear in
  // the provider rows.
  return value ? summary(*value) : "-";
}
template <class T>
std::string summary(const std::vector<T>& items) {
  std::string out = "[";
  // Elements are joined by commas with no spaces, unlike the spaces call puts between parts.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + summary(items[i]);
  return out + "]";
}
template <class T>
std::string summary(const Map<T>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    // Keys are written raw and unquoted, in the order in which the map iterates them.
    out += (first ? "" : ",") + key + ":" + summary(value);
    first = false;
  }
  return out + "}";
}

inline std::string summary(const ToolIR& t) {
  return call("Tool", t.name, t.description, t.params, t.returns, t.examples);
}
inline std::string summary(const CustomIntentIR& i) {
  return call("Intent", i.name, i.description, i.fields, i.examples);
}
inline std::string summary(const ComponentActionTargetIR& t) { return call("Target", t.name, t.params); }
inline std::string summary(const ComponentChildrenIR& c) {
  // Only lists its components; every other alternative prints as "All".
  if (const auto* only = std::get_if<ComponentChildrenIR::Only>(&c.variant)) {
    return call("Only", only->components);
  }
  return "All";
}
inline std::string summary(const ComponentIR& c) {
  return call("Component", c.name, c.props, c.action, c.children);
}
inline std::string summary(const ModelProviderIR& p) {
  using P = ModelProviderIR;
  if (const auto* v = std::get_if<P::Gemini>(&p.variant)) return call("Gemini", v->modelName, v->config);
  if (const auto* v = std::get_if<P::OpenAI>(&p.variant)) return call("OpenAI", v->modelName, v->config);
  if (const auto* v = std::get_if<P::Groq>(&p.variant)) return call("Groq", v->modelName, v->config);
  if (const auto* v = std::get_if<P::Custom>(&p.variant)) {
    return call("Custom", v->id, v->url, v->modelName, v->config);
  }
  // std::get throws std::bad_variant_access if the variant holds an alternative not matched above.
  return call("ModelRef", std::get<P::ModelRef>(p.variant).name);
}
inline std::string summary(const ModelConfigIR& c) {
  return call("Config", c.model, c.embedding, c.prompt, c.toolProtocol);
}
inline std::string summary(const NamedModelConfigIR& n) { return call("Named", n.configName, n.settings); }
inline std::string summary(const ModelConfigBlockIR& b) {
  return call("Block", b.defaultConfig, b.namedConfig);
}
inline std::string summary(const TypePropertyIR& p) {
  return call("Prop", p.type, p.optional, p.description);
}
inline std::string summary(const TypeDeclIR& d) {
  return call("Decl", d.isOutput, d.properties, d.examples);
}
inline std::string summary(const WorkflowIR& w) {
  return call("Workflow", w.flowName, w.flowParams, w.returns, w.description, w.body, w.tools,
              w.examples);
}
inline std::string summary(const HelperIR& h) {
  return call("Helper", h.name, h.description, h.modelConfig, h.input, h.output, h.context, h.tools,
              h.workflows, h.customIntents, h.examples);
}

// One line per field, "key: summary", in declaration order.
inline std::string agent_summary(const AgentIR& a) {
  std::string out;
  // Each call appends "key: summary" and a newline, so the text ends with a newline.
  auto line = [&](std::string_view key, const auto& value) {
    out += std::string(key) + ": " + summary(value) + "\n";
  };
  line("name", a.name);
  line("modelConfig", a.modelConfig);
  line("input", a.input);
  line("output", a.output);
  line("context", a.context);
  line("tools", a.tools);
  line("workflows", a.workflows);
  line("helpers", a.helpers);
  line("components", a.components);
  line("types", a.types);
  line("helperToolGrants", a.helperToolGrants);
  line("helperHandoff", a.helperHandoff);
  line("tests", a.tests);
  line("lifecycle", a.lifecycle);
  line("customIntents", a.customIntents);
  return out;
}

// A record read as a whole text, by the IR's reading rules: its summary or the error text.
template <class T>
std::string read_summary(std::string_view text) {
  auto read = read_document<T>(text);
  // The error text already carries its line and column, so tests compare it whole.
  if (!read) return read.error().to_string();
  return summary(*read);
}

}  // namespace tolvane::ir
