#pragma once
// The condition of the "inlineIf" and "if" nodes. The IR keeps it as raw JSON; the evaluator
// reads it into this tree each time it evaluates the node, and drops the tree afterwards.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "ir/box.h"
#include "ir/expression.h"
#include "ir/reader.h"
#include "json/buffered.h"
#include "json/value.h"

namespace tolvane::ir {

struct ConditionIR;

// Two expressions and the operator between them. The operator is any text; the evaluator knows
// which ones it can apply.
struct ComparisonIR {
  ExpressionIR left;
  std::string op;  // the key "operator"
  ExpressionIR right;
};

namespace cond {

struct Boolean { ExpressionIR value; };
struct ContextRef { std::string property; };
struct Logical { std::string op; Box<ConditionIR> left; Box<ConditionIR> right; };

}  // namespace cond

struct ConditionIR {
  // In tag order: the index of an alternative is the kind's index. A comparison's keys stand in
  // the condition's own object, beside "type".
  using Variant = std::variant<ComparisonIR, cond::Boolean, cond::ContextRef, cond::Logical>;
  static constexpr std::size_t kKindCount = std::variant_size_v<Variant>;
  static constexpr std::array<std::string_view, kKindCount> kTags = {"comparison", "boolean",
                                                                     "contextRef", "logical"};

  Variant node;

  std::size_t kind_index() const { return node.index(); }
  std::string_view tag() const { return kTags[node.index()]; }

  // Reads a raw condition (its tag must be a string). The value is consumed; messages carry no
  // position.
  static Read<ConditionIR> from_value(Json value);
  // Reads a condition inside another one (a tag may also be the kind's index).
  static Read<ConditionIR> deserialize(json::Buffered&& value);

  // A tag text to its kind's index, exactly and with case.
  static Read<std::size_t> match_tag(std::string_view tag);
};

template <>
struct RecordTraits<ComparisonIR> {
  static constexpr std::string_view expecting = "struct ComparisonIR";
  static constexpr auto fields =
      std::tuple{required("left", &ComparisonIR::left), required("operator", &ComparisonIR::op),
                 required("right", &ComparisonIR::right)};
};

template <>
struct RecordTraits<cond::Boolean> {
  static constexpr std::string_view expecting = "struct variant ConditionIR::Boolean";
  static constexpr auto fields = std::tuple{required("value", &cond::Boolean::value)};
};

template <>
struct RecordTraits<cond::ContextRef> {
  static constexpr std::string_view expecting = "struct variant ConditionIR::ContextRef";
  static constexpr auto fields = std::tuple{required("property", &cond::ContextRef::property)};
};

template <>
struct RecordTraits<cond::Logical> {
  static constexpr std::string_view expecting = "struct variant ConditionIR::Logical";
  static constexpr auto fields = std::tuple{required("op", &cond::Logical::op),
                                            required("left", &cond::Logical::left),
                                            required("right", &cond::Logical::right)};
};

template <>
struct TaggedTraits<ConditionIR> {
  static constexpr std::string_view expecting = "internally tagged enum ConditionIR";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = ConditionIR::kTags;
  static Read<ConditionIR> read_variant(std::size_t index, json::Buffered&& rest);
};

}  // namespace tolvane::ir
