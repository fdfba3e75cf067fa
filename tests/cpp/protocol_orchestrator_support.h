/*
 * Shared helpers for the orchestrator tests. `read_orchestrator_data` loads fixtures, and
 * `sample_agent` parses agent.json once and caches the result. `register_agent` replays on an
 * `Orchestrator` the event enables and registrations for an agent. `EventLog` hooks the final and
 * partial callbacks and stores each delivery as a text line. `chunks_of` cuts a text into
 * fixed-size pieces so that it can be fed to the code under test piece by piece.
 */
#pragma once
// Shared by the orchestrator tests: a sample agent registered in the engine's order, and a log
// of delivered events as lines "final|partial kind payload".
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ir/agent.h"
#include "json/write.h"
#include "protocol/orchestrator.h"
#include "protocol/orchestrator_emit.h"

namespace tolvane::protocol::testing {

// The path is built from the TOLVANE_TEST_DATA_DIR macro, which the build must define. The file is
// read whole in binary mode, so line endings reach the test exactly as stored.
inline std::string read_orchestrator_data(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/protocol/orchestrator/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline const ir::AgentIR& sample_agent() {
  // A function-local static, so agent.json is read and parsed once per test binary. If parsing
  // fails, the failure is recorded as non-fatal and a default `AgentIR` is returned, so later
  // tests still run and fail on their own checks.
  static const ir::AgentIR agent = [] {
    auto read = ir::AgentIR::from_json_text(read_orchestrator_data("agent.json"));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? std::move(*read) : ir::AgentIR{};
  }();
  return agent;
}

struct AgentOptions {
  bool response_text = true;  // whether "response_text" is enabled
};

// The registrations the engine makes for an agent, in its order.
inline void register_agent(Orchestrator& orchestrator, const ir::AgentIR& agent,
                           AgentOptions options = {}) {
  // Null when the agent declares no type table. The same pointer goes to every registration below,
  // so references to named types resolve against that one table or not at all.
  const ir::TypeTable* types = agent.types ? &*agent.types : nullptr;
  for (std::string_view kind : {"tool_call", "workflow_call", "response_schema", "response_text",
                                "helper_call"}) {
    // Of the five built-in kinds, only "response_text" can be switched off through the options.
    if (kind != "response_text" || options.response_text) orchestrator.enable_event(kind);
  }
  // Both component event kinds are enabled only when the agent declares at least one component.
  if (!agent.components.empty()) {
    orchestrator.enable_event("component");
    orchestrator.enable_event("render_component");
    for (const ir::ComponentIR& component : agent.components) {
      orchestrator.register_component(component, types);
    }
  }
  if (agent.customIntents) {
    for (const ir::CustomIntentIR& intent : *agent.customIntents) {
      // Each custom intent gets an event kind named after it, enabled before its fields are
      // registered.
      orchestrator.enable_event(intent.name);
      orchestrator.register_custom_intent(intent.name, intent.fields, types);
    }
  }
  for (const ir::ToolIR& tool : agent.tools) orchestrator.register_tool(tool.name, tool.params, types);
  for (const ir::WorkflowIR& flow : agent.workflows) {
    orchestrator.register_workflow(flow.flowName, flow.flowParams, types);
  }
  for (const ir::HelperIR& helper : agent.helpers) {
    orchestrator.register_schema(helper.name, helper.input, types);
  }
  // The output schema is registered last, and only when the agent has one.
  if (agent.output) orchestrator.register_output_schema(*agent.output, types);
}

// Delivered events, in order, one line each.
class EventLog {
 public:
  template <class Target>
  void attach(Target& target) {
    // Both lambdas capture `this`, so the log must outlive the target or the callbacks must be
    // replaced. Each value is compacted into one line, e.g. "final tool_call {"name":"search"}".
    target.set_final_callback([this](std::string kind, Json value) {
      lines.push_back("final " + kind + " " + json::compact(value));
    });
    target.set_partial_callback([this](std::string kind, Json value) {
      lines.push_back("partial " + kind + " " + json::compact(value));
    });
  }

  // Keeps the final lines in delivery order and drops partial lines, so a check can ignore how the
  // streaming progressed.
  std::vector<std::string> finals() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.starts_with("final ")) out.push_back(line);
    }
    return out;
  }

  // Every line ends in a newline, so an empty log gives an empty string.
  std::string text() const {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }

  std::vector<std::string> lines;
};

// `text` cut into pieces of `size` bytes (the last may be shorter), whatever they split.
inline std::vector<std::string> chunks_of(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  // For example "abcde" with size 2 gives "ab", "cd", "e". An empty text gives no pieces. A piece
  // may end inside a multi-byte character.
  for (std::size_t at = 0; at < text.size(); at += size) out.emplace_back(text.substr(at, size));
  return out;
}

}  // namespace tolvane::protocol::testing
