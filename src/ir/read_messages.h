#pragma once
// The texts of the record readers' errors. They carry no position: a reader working on the IR
// text places them where the text reader stands.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/buffered.h"
#include "json/error.h"

namespace tolvane::ir {

json::Error missing_field(std::string_view key);
json::Error duplicate_field(std::string_view key);
json::Error invalid_length(std::size_t length, std::string_view expecting);
json::Error invalid_type(const json::Buffered& found, std::string_view expecting);
json::Error invalid_variant_index(std::uint64_t index, std::size_t variant_count);
json::Error unknown_variant(std::string_view tag, std::span<const std::string_view> tags);

// "struct ToolIR with 5 elements", "struct variant ComponentChildrenIR::Only with 1 element".
std::string with_elements(std::string_view expecting, std::size_t count);
// "2 elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

}  // namespace tolvane::ir
