#pragma once
// Request message lists built from session documents, for the tests of both providers' request
// shapes: what a document's turns become on the wire, end to end from the session.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/provider_messages.h"
#include "session/session_state.h"

namespace tolvane::testing {

// A native turn that called a tool and got its result; the rows close its turn list.
inline const std::string kToolRun = R"({"stack": [], "turns": [{"input": "q", "model_response": "",
  "nativeAssistantTurn": {"text_content": null, "structured_output": null, "tool_calls": [
    {"id": "c1", "provider_name": "tool_w", "canonical_name": "w", "action_kind": "tool_call", "arguments": {}}]},
  "nativeToolResults": [
    {"call_id": "c1", "provider_name": "tool_w", "canonical_name": "w", "action_kind": "tool_call", "arguments": {}, "result": "sunny"}]})";

inline std::vector<session::ChatMessage> request_messages(
    const std::string& document, bool native, std::optional<std::string> injected = std::nullopt) {
  auto state = session::SessionState::from_json(document);
  EXPECT_TRUE(state) << "bad test session: " << state.error().to_string();
  if (!state) return {};
  return native ? session::build_native_provider_messages(*state)
                : session::build_provider_messages(*state, injected);
}

}  // namespace tolvane::testing
