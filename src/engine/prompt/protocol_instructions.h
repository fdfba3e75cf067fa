#pragma once
// The protocol part of the system prompt: the fixed text that teaches the model the block
// protocol, with the signatures, examples and output schemas of one agent. A pure function of
// its inputs: the same agent and flag give the same text, byte for byte.
#include <string>

#include "ir/agent.h"

namespace tolvane::engine {

// `context_keys_used`: whether the rendered prompt referred to at least one context key.
std::string protocol_instructions(const ir::AgentIR& agent, bool context_keys_used);

}  // namespace tolvane::engine
