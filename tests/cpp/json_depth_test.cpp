// How deep values nest, measured without recursion.
#include <gtest/gtest.h>

#include <string>

#include "json/depth.h"
#include "json/read.h"
#include "json/release.h"

namespace tolvane::json {
namespace {

// Depth counts the containers on the longest path. Scalars, including a string that holds
// brackets, are 0. {"a": [1, {}], "b": 2} reaches 3 through the object, the array and the inner
// {}.
TEST(JsonDepth, CountsTheContainersOnTheLongestPath) {
  const struct {
    const char* text;
    std::size_t depth;
  } rows[] = {
      {"1", 0}, {"\"[[\"", 0}, {"null", 0}, {"[]", 1}, {"{}", 1}, {"[1, \"a\"]", 1},
      {"{\"a\": [1, {}], \"b\": 2}", 3}, {"[[], [[[]]], {}]", 4},
  };
  for (const auto& row : rows) EXPECT_EQ(nesting_depth(*parse(row.text)), row.depth) << row.text;

  Json deep = 1;
  // At 200000 levels, a recursive count would risk exhausting the stack.
  for (int i = 0; i < 200000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(nesting_depth(deep), 200000u);
  release(deep);
}

}  // namespace
}  // namespace tolvane::json
