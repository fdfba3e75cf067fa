#pragma once
// The YAML text of one executed call, as the model reads it inside a result block.
#include <optional>
#include <string>

#include "json/value.h"

namespace tolvane::engine {

// `value` as one YAML document written by libyaml's emitter: block mappings and sequences
// ("{}" and "[]" when empty), multi-line text as literal blocks, text that would read back as
// another type single-quoted, characters beyond ASCII as they are, no line folding. Nothing when
// the emitter refuses the value (nesting deeper than it allows, say).
std::optional<std::string> yaml_document(const Json& value);

}  // namespace tolvane::engine
