// Types that each refer to the next one twice double their written-out size at every level: 40
// levels would be 2^40 expansions. Every walk over types must stop at its expansion budget.
#include <gtest/gtest.h>

#include <string>

#include "ir/field_list.h"
#include "ir/reader.h"
#include "ir/schema_text.h"
#include "ir/type_text.h"
#include "json/read.h"
#include "protocol/value_convert.h"
#include "providers/native_schema.h"

namespace tolvane {
namespace {

// T0 through T39 each refer twice to the next level and T40 ends the chain, so the table holds 41
// types.
constexpr int kLevels = 40;

// Every walk in this file starts from, and expands through, a reference node of this form.
Json ref(int level) {
  return Json::object({{"type", "typeRef"}, {"name", "T" + std::to_string(level)}});
}

// Each of T0..T39 gets two required members, a and b, that both refer to the next level, and T40
// has a single number member x. The JSON is dumped and read back through read_document, the same
// reader that reads "types". If the read fails, the test is marked failed and an empty table is
// returned, so the walks below still run.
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
  // One ExpansionSet follows the whole text, so all of its expansions count against the same
  // budget.
  const std::string text = ir::render_type_node(root, &types, expanding);
  // The count must equal the budget exactly: fewer would mean the walk stopped early, and more
  // would mean it ran past the budget.
  EXPECT_EQ(expanding.expansions, ir::kMaxTypeExpansions);
  EXPECT_NE(text.find("T39"), std::string::npos) << "references past the budget stay names";

  const Json schema = Json::object({{"root", {{"type", root}, {"optional", false}}}});
  // The field list must hold more than the root field. The upper bound of two per expansion
  // assumes that each expanded type adds its two members a and b.
  const auto fields = ir::render_named_types(schema, &types);
  EXPECT_GT(fields.size(), 1u);
  EXPECT_LE(fields.size(), 2 * ir::kMaxTypeExpansions);

  // The descriptor and native-schema walks are only required to finish and return an object; their
  // contents are not checked here.
  const Json descriptors = protocol::descriptor_fields_json(schema, &types);
  EXPECT_TRUE(descriptors.is_object());

  const Json native = providers::type_node_schema(root, &types, /*strict=*/true);
  EXPECT_TRUE(native.is_object());
}

// One rendered text has one budget, however many properties or variants share it: 200 of them
// write barely more than one.
TEST(IrTypeExpansionBudget, OneBudgetPerRenderedText) {
  const ir::TypeTable types = doubling_types();
  Json one = Json::object();
  Json many = Json::object();
  Json one_variant = Json::object();
  Json many_variants = Json::object();
  for (int i = 0; i < 200; ++i) {
    // Every property and variant refers to T0, so each one alone could use up the whole budget.
    const Json property = {{"type", ref(0)}, {"optional", false}};
    const Json variant = {{"properties", {{"root", property}}}};
    if (i == 0) one["p0"] = property;
    if (i == 0) one_variant["V0"] = variant;
    many["p" + std::to_string(i)] = property;
    many_variants["V" + std::to_string(i)] = variant;
  }
  const std::size_t single = ir::render_schema_text(&one, &types).size();
  // If each of the 200 properties had its own budget, the text would be about 200 times the single
  // one; staying under twice shows that they share one.
  EXPECT_LT(ir::render_schema_text(&many, &types).size(), 2 * single);

  const Json one_output = {{"__variants", one_variant}};
  const Json many_outputs = {{"__variants", many_variants}};
  const std::size_t single_output = ir::render_output_schema_text(one_output, &types).size();
  EXPECT_LT(ir::render_output_schema_text(many_outputs, &types).size(), 2 * single_output);
}

}  // namespace
}  // namespace tolvane
