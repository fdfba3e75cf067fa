#include <gtest/gtest.h>

#include <string>

#include "json/write.h"
#include "session/usage.h"

namespace tolvane::session {
namespace {

TEST(SessionUsage, JsonForms) {
  struct Case {
    std::string name;
    TurnMetadata turn;
    std::string expected;
  };
  const Case cases[] = {
      {"no finish reason", {0, {}, std::nullopt, "m"},
       R"({"turn_index":0,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
       R"("reasoning_tokens":0,"cached_tokens":0},"finish_reason":null,"model":"m"})"},
      {"largest counts", {7, {4294967295u, 1, 2, 3, 4}, FinishReason{FinishReason::Kind::ToolCalls, ""}, "g"},
       R"({"turn_index":7,"usage":{"prompt_tokens":4294967295,"completion_tokens":1,"total_tokens":2,)"
       R"("reasoning_tokens":3,"cached_tokens":4},"finish_reason":"tool_calls","model":"g"})"},
      {"other reason escaped", {1, {}, FinishReason::Other("say \"no\""), "m"},
       R"({"turn_index":1,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
       R"("reasoning_tokens":0,"cached_tokens":0},"finish_reason":{"other":"say \"no\""},"model":"m"})"},
  };
  for (const Case& c : cases) {
    std::string text;
    c.turn.write_json(text);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(json::compact(c.turn.to_json_value()), c.expected) << c.name;
  }
}

TEST(SessionUsage, FinishReasons) {
  struct Case {
    FinishReason reason;
    std::string expected;
  };
  const Case cases[] = {
      {{FinishReason::Kind::Stop, ""}, R"("stop")"},
      {{FinishReason::Kind::Length, ""}, R"("length")"},
      {{FinishReason::Kind::ToolCalls, ""}, R"("tool_calls")"},
      {{FinishReason::Kind::ContentFilter, ""}, R"("content_filter")"},
      {FinishReason::Other("safety"), R"({"other":"safety"})"},
  };
  for (const Case& c : cases) {
    std::string text;
    c.reason.write_json(text);
    EXPECT_EQ(text, c.expected) << c.expected;
  }
}

TEST(SessionUsage, RunMetadataSumsTurns) {
  struct Case {
    std::string name;
    std::vector<TokenUsage> turns;
    std::string expected_aggregate;
  };
  const Case cases[] = {
      {"no turn", {}, R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0})"},
      {"two turns", {{1, 2, 3, 4, 5}, {10, 20, 30, 40, 50}},
       R"({"prompt_tokens":11,"completion_tokens":22,"total_tokens":33,"reasoning_tokens":44,"cached_tokens":55})"},
      // A sum past the 32-bit range stays at the largest count instead of wrapping round to a small one.
      {"sum past the range", {{4294967295u, 0, 4294967290u, 0, 0}, {1, 0, 10, 0, 0}},
       R"({"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":4294967295,"reasoning_tokens":0,"cached_tokens":0})"},
  };
  for (const Case& c : cases) {
    RunMetadata run;
    for (std::size_t i = 0; i < c.turns.size(); ++i) run.record_turn({i, c.turns[i], std::nullopt, "m"});
    std::string text;
    run.write_json(text);
    const Json written = run.to_json_value();
    EXPECT_EQ(json::compact(written["aggregate"]), c.expected_aggregate) << c.name;
    EXPECT_EQ(written["turns"].size(), c.turns.size()) << c.name;
    EXPECT_EQ(text, json::compact(written)) << c.name;
  }
  std::string empty;
  RunMetadata{}.write_json(empty);
  EXPECT_EQ(empty, R"({"aggregate":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
                   R"("reasoning_tokens":0,"cached_tokens":0},"turns":[]})");
}

}  // namespace
}  // namespace tolvane::session
