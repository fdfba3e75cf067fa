/*
 * Out-of-line reading for condition trees: a raw condition value at evaluation time, or one
 * condition nested inside another.
 */
#include "ir/condition.h"

namespace tolvane::ir {

Read<ConditionIR> TaggedTraits<ConditionIR>::read_variant(std::size_t index, json::Buffered&& rest) {
  return read_variant_record<ConditionIR>(index, std::move(rest));
}

Read<ConditionIR> ConditionIR::from_value(Json value) {
  // TagForm::TextOnly turns away a numeric tag at the outermost level, which the nested reading in
  // deserialize allows.
  return read_tagged_buffer<ConditionIR>(TRY(buffer_value(std::move(value))), TagForm::TextOnly);
}

Read<ConditionIR> ConditionIR::deserialize(json::Buffered&& value) {
  return read_buffer<ConditionIR>(std::move(value));
}

Read<std::size_t> ConditionIR::match_tag(std::string_view tag) {
  if (auto index = ir::match_tag<ConditionIR>(tag)) return *index;
  return std::unexpected(unknown_variant(tag, kTags));
}

}  // namespace tolvane::ir
