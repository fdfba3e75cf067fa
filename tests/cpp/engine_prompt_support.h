#pragma once
// Shared by the protocol-text tests: agents read from IR text and the golden files.
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "ir/agent.h"

namespace tolvane::engine::testing {

inline std::string engine_data_file(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA_DIR) + "/engine/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The agent of an IR text; a text that does not read fails the test and gives an empty agent.
inline ir::AgentIR agent_from(std::string_view text) {
  auto agent = ir::AgentIR::from_json_text(text);
  EXPECT_TRUE(agent.has_value()) << (agent ? "" : agent.error()) << "\n" << text;
  return agent ? std::move(*agent) : ir::AgentIR{};
}

// Lines joined with line feeds, no line feed after the last: expected texts read line by line.
inline std::string lines(std::initializer_list<std::string_view> items) {
  std::string out;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out += '\n';
    out += item;
    first = false;
  }
  return out;
}

}  // namespace tolvane::engine::testing
