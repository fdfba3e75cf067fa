/*
 * Out-of-line reading of expression trees, and the two mappings from a nested node's tag, as text
 * or as number, to a kind index.
 */
#include "ir/expression.h"

namespace tolvane::ir {

Read<ExpressionIR> TaggedTraits<ExpressionIR>::read_variant(std::size_t index, json::Buffered&& rest) {
  return read_variant_record<ExpressionIR>(index, std::move(rest));
}

Read<ExpressionIR> ExpressionIR::from_value(Json value) {
  return read_tagged_buffer<ExpressionIR>(TRY(buffer_value(std::move(value))), TagForm::TextOnly);
}

Read<ExpressionIR> ExpressionIR::deserialize(json::Buffered&& value) {
  return read_buffer<ExpressionIR>(std::move(value));
}

Read<std::size_t> ExpressionIR::match_tag(std::string_view tag) {
  if (auto index = ir::match_tag<ExpressionIR>(tag)) return *index;
  return std::unexpected(unknown_variant(tag, kTags));
}

Read<std::size_t> ExpressionIR::tag_from_index(std::uint64_t index) {
  // Compared as 64 bits before narrowing, so a huge index cannot wrap into range; 0 to 24 pass, 25
  // and above fail.
  if (index < kKindCount) return static_cast<std::size_t>(index);
  return std::unexpected(invalid_variant_index(index, kKindCount));
}

}  // namespace tolvane::ir
