#pragma once
// The parts of a user input: pieces of text and attachments. A part is kept as the JSON object
// it arrived as, unknown keys and their order included; only the check and the description below
// look inside it.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/value.h"

namespace tolvane::session {

// An object whose "type" is "text", "file", "image", "audio" or "video", with the keys of its
// kind ("text", "name", "path", "url", "ref", "mimeType", "data", "encoding", "detail").
using InputPart = Json;

// Whether every element is an object whose "type" is one of the five kinds (case-sensitive).
// The empty list is valid; keys other than "type" are not examined.
bool input_parts_are_valid(std::span<const Json> parts);

// A copy of the elements when the run input is an array of valid parts, else none.
std::optional<std::vector<InputPart>> input_parts_from_value(const Json& input);

// The label of an attachment part: its first non-empty "name", "path", "url", "ref" or
// "mimeType"; else "inline data" when it has the key "data" (any value); else "attached".
std::string attachment_label(const Json& part);

// One line per contributing part, joined by line feeds: a text part's non-empty "text", or
// "[{type}: {label}]" for an attachment. Parts of no known kind give nothing; no check first.
std::string describe_input_parts(std::span<const Json> parts);

}  // namespace tolvane::session
