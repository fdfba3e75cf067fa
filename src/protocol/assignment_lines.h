#pragma once
// The indentation form of block bodies: "key: value" lines, nested blocks under a key with an
// empty value, "-" lists, and bracketed values spread over several lines.
#include <cstddef>
#include <string_view>
#include <vector>

#include "protocol/ts_object.h"
#include "protocol/ts_parser.h"

namespace tolvane::protocol {

inline constexpr std::string_view kExpectedPairNear =
    "Expected 'key: value' or 'key = value' pair near '";
inline constexpr std::string_view kUnexpectedIndentationNear = "Unexpected indentation near '";
inline constexpr std::string_view kUnexpectedArrayItemNear = "Unexpected array item near '";
inline constexpr std::string_view kFailedNestedJson = "Failed to parse nested JSON value: ";

struct AssignmentLine {
  std::string_view text;  // without leading and trailing white space
  std::size_t indent;     // leading white space, a tab counting 4 and any other character 1
};

// The non-blank lines of `text`, cut at line feeds; they view `text`.
std::vector<AssignmentLine> assignment_lines(std::string_view text);

// The whole text in the indentation form; lines after the first block ends are ignored. With
// `memo`, values spread over several lines resume their reading from it.
ParseResult<TsMap> parse_assignment_lines(std::string_view text, TsResumeMemo* memo = nullptr);

// `parse_assignment_object` building `Value`s: the literal map, or the JSON object its entries
// convert to. Built for TsValue and Json. With `looked_to`, a failed reading learns how far
// into the text the readings of its two forms looked, in bytes (npos: to its end): a text that
// begins with this one a few characters past there fails too.
template <class Value>
ParseResult<typename TsBuilder<Value>::Map> parse_assignment_map(std::string_view text,
                                                                 TsResumeMemo* memo = nullptr,
                                                                 std::size_t* looked_to = nullptr);

// For each line feed of `text`, whether `parse_assignment_map` reads the text before it, learnt
// in one reading of each form. Built for TsValue and Json.
template <class Value>
std::vector<bool> assignment_map_ends(std::string_view text);

}  // namespace tolvane::protocol
