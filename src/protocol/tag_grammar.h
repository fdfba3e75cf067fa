#pragma once
// The grammar of protocol tags: which bracketed texts open a block, which close one, and which
// name a kind without being a valid opener. Tags are classified in place over the scanner's UTF-8
// text, reading forward from the "[" and stopping at the first character that rules a form out,
// so that classifying every "[" of a text stays linear in its length. Every fixed part of a tag
// is ASCII and no invalid UTF-8 sequence holds an ASCII byte, so the fixed parts are compared
// byte for byte; characters are decoded only where a non-ASCII one may be white space. Positions
// are byte offsets that start characters (invalid sequences read as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/block.h"

namespace tolvane::protocol {

enum class TagRole : std::uint8_t {
  None,       // bracketed text that is no tag of the protocol
  Opener,     // a valid opening tag
  Malformed,  // names a kind but its name or attributes do not pass
  Closer,     // a recognised closing tag
};

// A half-open range of positions in the scanned text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The characters of `span`, without white space at either end, as valid UTF-8.
std::string trimmed_text(std::string_view text, Span span);

// Where the parts of a classified tag lie. The name and id spans are not yet trimmed at their
// ends; `tag_match` trims them when the tag actually opens a block.
struct TagShape {
  TagRole role = TagRole::None;
  BlockKind::Tag tag = BlockKind::ResponseText;  // the kind opened or named
  std::optional<Span> name;
  std::optional<Span> id;
};

struct TagMatch {
  BlockKind kind;
  std::optional<std::string> name;
  std::optional<std::string> params;
  std::string_view closing_tag;
};

// Classifies the tag whose "[" is at `open` and whose "]" (the first after it) is at `close`.
TagShape classify_tag(std::string_view text, std::size_t open, std::size_t close);

// The block kind, name and id of an opener, as texts.
TagMatch tag_match(std::string_view text, const TagShape& shape);

// The exact, lower-case closing tag of a kind.
std::string_view closing_tag(BlockKind::Tag tag);

// The sixteen tag texts whose beginning, at the very end of a text, marks an unfinished tag.
bool starts_with_protocol_tag(std::string_view rest);

inline constexpr std::string_view kResponseTextOpener = "[response_text]";
inline constexpr std::string_view kResponseTextCloser = "[/response_text]";

// Whether a "[" followed by `inner`, with no "]" yet, can still become an opener, a malformed
// opener or a closer once more text and its "]" arrive. Once false it stays false whatever is
// appended, so such a "[" is loose text for good.
bool may_become_tag(std::string_view inner);

}  // namespace tolvane::protocol
