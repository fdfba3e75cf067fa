#pragma once
// Block bodies as JSON. The model writes call arguments, component bodies, custom intents and
// structured output in the forgiving object-literal notation, and the orchestrator reads them
// while they are still streaming: a body whose last line is cut off is read up to the last line
// that still parses.
#include <optional>
#include <string_view>

#include "json/value.h"
#include "protocol/ts_object.h"
#include "protocol/ts_parser.h"

namespace tolvane::protocol {

// A body as one value: an empty body is the empty object; one that begins with "{" is read as
// a literal (any kind of value), anything else in the line form as an object.
//
// Each reader takes an optional memo: a body read again as it grows, with the same memo, resumes
// its literals where the last reading left points, and gives what a reading without it gives.
ParseResult<TsValue> parse_block_body(std::string_view text, TsResumeMemo* memo = nullptr);

// A body as the entries of an object; nothing when it is no readable object.
std::optional<TsMap> parse_block_entries(std::string_view text, TsResumeMemo* memo = nullptr);

// `parse_block_entries` of the whole body, else of its longest leading run of lines that reads.
// A few readings of the body find that run, however many lines it has: the time is linear in its
// length.
std::optional<TsMap> parse_block_entries_lenient(std::string_view text,
                                                 TsResumeMemo* memo = nullptr);

// The body's longest leading run of lines that `parse_block_body` reads, the whole body first.
// The error is the whole body's.
ParseResult<TsValue> parse_block_body_lenient(std::string_view text,
                                              TsResumeMemo* memo = nullptr);

// `parse_block_entries_lenient` and `parse_block_body_lenient` converted to JSON as below, read
// straight into JSON, which spares a streamed body the conversion of all it holds at every
// chunk.
std::optional<Json> parse_block_object_lenient(std::string_view text,
                                               TsResumeMemo* memo = nullptr);
ParseResult<Json> parse_block_json_lenient(std::string_view text, TsResumeMemo* memo = nullptr);

// Numbers that are whole become integers (unsigned when not negative, saturating at 2^64);
// NaN and the infinities become null; a call becomes {"__kind": "call", "name", "args"}.
// The rvalue forms take the texts of the value rather than copying them.
Json ts_value_to_json(const TsValue& value);
Json ts_value_to_json(TsValue&& value);
Json entries_to_object(const TsMap& entries);
Json entries_to_object(TsMap&& entries);

}  // namespace tolvane::protocol
