// Releasing a value frees it without recursion, whatever its shape.
#include <gtest/gtest.h>

#include <string>

#include "json/release.h"

namespace tolvane::json {
namespace {

// Builds a chain 200000 levels deep that alternates array and object, then a wide array of 1000
// small objects. It expects release to leave each of them, and a plain string, as null.
TEST(JsonRelease, EmptiesEveryShapeToNull) {
  Json deep = "bottom";
  for (int i = 0; i < 200000; ++i) {
    // Even steps wrap the previous value in an array with a trailing 1, and odd steps put it under
    // key "k". Both container kinds therefore appear all the way down.
    Json next = i % 2 == 0 ? Json::array() : Json::object();
    if (next.is_array()) {
      next.push_back(std::move(deep));
      next.push_back(1);
    } else {
      next["k"] = std::move(deep);
    }
    deep = std::move(next);
  }
  Json wide = Json::array();
  for (int i = 0; i < 1000; ++i) {
    wide.push_back(Json{{"s", std::string(40, 'x')}, {"a", Json::array({i, Json::object()})}});
  }
  for (Json* value : {&deep, &wide}) {
    release(*value);
    EXPECT_TRUE(value->is_null());
  }
  Json scalar = "text";
  release(scalar);
  EXPECT_TRUE(scalar.is_null());
}

}  // namespace
}  // namespace tolvane::json
