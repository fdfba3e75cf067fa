/*
 * Reads a component's children variant once its "kind" tag has chosen the alternative's index.
 */
#include "ir/component.h"

namespace tolvane::ir {

Read<ComponentChildrenIR> TaggedTraits<ComponentChildrenIR>::read_variant(std::size_t index,
                                                                         json::Buffered&& rest) {
  return read_variant_record<ComponentChildrenIR>(index, std::move(rest));
}

}  // namespace tolvane::ir
