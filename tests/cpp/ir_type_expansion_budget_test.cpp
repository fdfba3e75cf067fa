// Types that each refer to the next one twice double their written-out size at every level: 40
// levels would be 2^40 expansions. Every walk over types must stop at its expansion budget.
#include <gtest/gtest.h>

#include <string>

#include "ir/field_list.h"
#include "ir/reader.h"
#include "ir/type_text.h"
#include "json/read.h"
#include "protocol/value_convert.h"
#include "providers/native_schema.h"

namespace tolvane {
namespace {

constexpr int kLevels = 40;

Json ref(int level) {
  return Json::object({{"type", "typeRef"}, {"name", "T" + std::to_string(level)}});
}

ir::TypeTable doubling_types() {
  Json types = Json::object();
  for (int level = 0; level < kLevels; ++level) {
    types["T" + std::to_string(level)] = Json::object(
        {{"isOutput", false},
         {"properties", Json::object({{"a", {{"type", ref(level + 1)}, {"optional", false}}},
                                      {"b", {{"type", ref(level + 1)}, {"optional", false}}}})}});
  }
  types["T" + std::to_string(kLevels)] = Json::object(
      {{"isOutput", false},
       {"properties", Json::object({{"x", {{"type", "number"}, {"optional", false}}}})}});
  auto table = ir::read_document<ir::TypeTable>(types.dump());
  EXPECT_TRUE(table.has_value());
  return table ? std::move(*table) : ir::TypeTable();
}

TEST(IrTypeExpansionBudget, EveryWalkOverDoublingTypesStops) {
  const ir::TypeTable types = doubling_types();
  const Json root = ref(0);

  ir::ExpansionSet expanding;
  const std::string text = ir::render_type_node(root, &types, expanding);
  EXPECT_EQ(expanding.expansions, ir::kMaxTypeExpansions);
  EXPECT_NE(text.find("T39"), std::string::npos) << "references past the budget stay names";

  const Json schema = Json::object({{"root", {{"type", root}, {"optional", false}}}});
  const auto fields = ir::render_named_types(schema, &types);
  EXPECT_GT(fields.size(), 1u);
  EXPECT_LE(fields.size(), 2 * ir::kMaxTypeExpansions);

  const Json descriptors = protocol::descriptor_fields_json(schema, &types);
  EXPECT_TRUE(descriptors.is_object());

  const Json native = providers::type_node_schema(root, &types, /*strict=*/true);
  EXPECT_TRUE(native.is_object());
}

}  // namespace
}  // namespace tolvane
