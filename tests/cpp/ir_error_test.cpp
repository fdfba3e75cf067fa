/*
 * Checks that each EngineError variant renders its fixed message, sits at a known index in its
 * underlying variant, and appends that message when formatted into a sink that already holds text.
 * A second test checks that an error carried in a Result can be picked out by its variant type.
 */
#include <gtest/gtest.h>

#include "ir/error.h"

namespace tolvane {
namespace {

TEST(IrEngineError, EveryVariantRendersItsMessage) {
  struct Case {
    EngineError error;
    std::size_t index;
    std::string expected;
  };
  // The index column fixes the declaration order, from IrParse at 0 to RunRefused at 16.
  // Serialization adds a line and column only when the json::Error has them. InvalidInput and
  // RunRefused render their text with no prefix.
  const Case cases[] = {
      {EngineError::IrParse{"bad"}, 0, "IR parse error: bad"},
      {EngineError::MissingConfig{"No model config"}, 1, "Missing configuration: No model config"},
      {EngineError::Evaluation{"Prompt parse error: x"}, 2, "Evaluation error: Prompt parse error: x"},
      {EngineError::VariableNotFound{"x"}, 3, "Variable not found: x"},
      {EngineError::PropertyNotFound{"user_id", "context"}, 4,
       "Property 'user_id' not found on context. If this is an agent context field, provide it "
       "in config.context or set_context before running."},
      {EngineError::UnsupportedOperator{"**"}, 5, "Unsupported operator: **"},
      {EngineError::UnknownFunction{"f"}, 6, "Unknown function or tool: f"},
      {EngineError::UnknownHelper{"h"}, 7, "Unknown helper: h"},
      {EngineError::Driver{""}, 8, "Driver error: "},
      {EngineError::LlmStream{"cut"}, 9, "LLM stream error: cut"},
      {EngineError::ToolExecution{"search", "timeout"}, 10, "Tool execution error [search]: timeout"},
      {EngineError::ToolNotRegistered{"t"}, 11, "Tool not registered: t"},
      {EngineError::MaxIterations{0}, 12, "Max agentic loop iterations (0) exceeded"},
      {EngineError::MaxIterations{18446744073709551615ull}, 12,
       "Max agentic loop iterations (18446744073709551615) exceeded"},
      {EngineError::NoDriver{}, 13, "No driver configured for engine"},
      {EngineError::Serialization{json::Error{"expected value", 2, 7}}, 14,
       "Serialization error: expected value at line 2 column 7"},
      {EngineError::Serialization{json::Error{"missing field `turns`"}}, 14,
       "Serialization error: missing field `turns`"},
      {EngineError::InvalidInput{"needs text"}, 15, "needs text"},
      {EngineError::RunRefused{"Nothing to answer"}, 16, "Nothing to answer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.expected);
    EXPECT_EQ(c.error.variant().index(), c.index) << c.expected;
    // The sink starts non-empty so the check shows that fmt appends rather than overwrites.
    std::string sink = "> ";
    c.error.fmt(sink);
    EXPECT_EQ(sink, "> " + c.expected);
  }
}

TEST(IrEngineError, TravelsInResults) {
  Result<int> failed = std::unexpected(EngineError::UnknownHelper{"x"});
  ASSERT_FALSE(failed);
  // get_if yields a pointer to the matching variant's data and nullptr for any other variant, so
  // it works as both a test and an accessor.
  ASSERT_NE(failed.error().get_if<EngineError::UnknownHelper>(), nullptr);
  EXPECT_EQ(failed.error().get_if<EngineError::UnknownHelper>()->name, "x");
  EXPECT_EQ(failed.error().get_if<EngineError::Driver>(), nullptr);
}

}  // namespace
}  // namespace tolvane
