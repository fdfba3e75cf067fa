#pragma once
// The final shape of events: tag markup removed from response text, text held back while it
// may still become a tag, the envelope of partial events and the raw block text of final ones.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tolvane::protocol {

// `text` without protocol tags: each tag prefix ("[tool_call", "[/schema", ...) is removed, and
// when a delimiter (white space, ":" or "]") follows it, so is the rest of the tag up to and
// including its "]" or line break (a "[" stays: it may open the next tag). Everything else,
// white space around removed tags included, is kept.
std::string strip_protocol_tags(std::string_view text);
// The same for a text given over: returned as it is when it holds no "[" (nothing to remove),
// so that a long text is not copied.
std::string strip_protocol_tags(std::string&& text);

// Whether `text` is, or begins with, one of the protocol's tags, or is the beginning of one:
// response text that is still only markup is not shown until it has grown past it.
bool is_tag_or_tag_prefix(std::string_view text);

// Whether `text` is a non-empty beginning of (or equal to) one of the protocol's tags.
bool is_tag_prefix(std::string_view text);

// `value` (or {"value": value} for a non-object) with "partial": true, "complete": false,
// "mode": "structured", "segment" and "raw" (the body text) set in place or appended.
Json wrap_partial_structured(Json value, std::string_view body, std::uint64_t segment);

// The partial event of response text: {"partial": true, "complete": false, "mode": "text",
// "segment", "text", "raw"}, "text" and "raw" both `text`.
Json partial_response_text(std::string text, std::uint64_t segment);

// At a final pass, an object value gains "_raw": the block's raw text trimmed, unless that is
// empty. Anything else is returned unchanged.
Json attach_raw_text(Json value, std::string_view raw, bool final);
// The same for a raw text given over, moved into "_raw" when it is already trimmed.
Json attach_raw_text(Json value, std::string&& raw, bool final);

}  // namespace tolvane::protocol
