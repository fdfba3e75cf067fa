#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/equal.h"
#include "json/value.h"

namespace tolvane::json {
namespace {

// The members an object must hold, kept the plain way: in order, searched one by one.
using Model = std::vector<std::pair<std::string, int>>;

Model::iterator find_in(Model& model, const std::string& key) {
  return std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == key; });
}

void expect_same(const Json& object, const Model& model, int step) {
  ASSERT_EQ(object.size(), model.size()) << "step " << step;
  std::size_t place = 0;
  for (const auto& [key, value] : object.items()) {
    EXPECT_EQ(key, model[place].first) << "step " << step << " place " << place;
    ++place;
  }
  for (const auto& [key, value] : model) {
    const auto found = object.find(key);
    ASSERT_NE(found, object.end()) << "step " << step << " lost " << key;
    EXPECT_EQ(found->get<int>(), value) << "step " << step << " key " << key;
  }
}

// Random changes on a few hundred keys, so that objects cross the size where lookup switches
// from a scan to the hash index, in both directions, and every kind of removal hits indexed
// objects.
TEST(JsonObjectMap, AgreesWithAPlainModelThroughEveryChange) {
  std::mt19937 random(14);
  Json object = Json::object();
  Model model;
  for (int step = 0; step < 30'000; ++step) {
    const std::string key = "key " + std::to_string(random() % 300);
    const auto in_model = find_in(model, key);
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        // A present key keeps its place and takes the new value.
        object[key] = step;
        if (in_model != model.end()) {
          in_model->second = step;
        } else {
          model.emplace_back(key, step);
        }
        break;
      case 4:
      case 5:
        ASSERT_EQ(swap_remove(object, key), in_model != model.end()) << "step " << step;
        if (in_model != model.end()) {
          *in_model = std::move(model.back());
          model.pop_back();
        }
        break;
      case 6:
        // The library's erase keeps the order of the others.
        ASSERT_EQ(object.erase(key), in_model != model.end() ? 1u : 0u) << "step " << step;
        if (in_model != model.end()) model.erase(in_model);
        break;
      case 7: {
        const Json copy = object;
        ASSERT_TRUE(equal(copy, object)) << "step " << step;
        object = Json::object();
        object = copy;
        break;
      }
      case 8:
        if (random() % 50 == 0) {
          object.clear();
          model.clear();
        }
        break;
      default:
        ASSERT_EQ(object.contains(key), in_model != model.end()) << "step " << step;
    }
    if (step % 250 == 0) expect_same(object, model, step);
  }
  expect_same(object, model, -1);
}

// Growing an object moves its members' values: a value is never copied, so one reached
// through a pointer before the growth is the same afterwards.
TEST(JsonObjectMap, GrowthMovesValuesWithoutCopying) {
  Json object = Json::object();
  object["first"] = Json::array({Json::object({{"deep", "value"}})});
  const Json::array_t* first = &object["first"].get_ref<const Json::array_t&>();
  for (int i = 0; i < 10'000; ++i) object["m" + std::to_string(i)] = i;
  EXPECT_EQ(&object["first"].get_ref<const Json::array_t&>(), first);
  EXPECT_EQ(object.begin().key(), "first");
}

}  // namespace
}  // namespace tolvane::json
