#include "protocol/tag_grammar.h"

#include <array>

#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

struct KindWord {
  std::string_view word;
  BlockKind::Tag tag;
};

// Whole-tag words, compared without regard to ASCII case.
constexpr std::array<KindWord, 4> kBareWords = {{
    {"error", BlockKind::Error},
    {"result", BlockKind::Result},
    {"response_text", BlockKind::ResponseText},
    {"render_component", BlockKind::RenderComponent},
}};

// Prefixes before the first ":", compared exactly.
constexpr std::array<KindWord, 6> kPrefixes = {{
    {"tool_call", BlockKind::ToolCall},
    {"workflow_call", BlockKind::WorkflowCall},
    {"helper_call", BlockKind::Helper},
    {"schema", BlockKind::Schema},
    {"custom", BlockKind::Custom},
    {"component", BlockKind::Component},
}};

// The words after "/" that close a block. Models often shorten the two most frequent closers,
// so "/tool" and "/workflow" are accepted as well.
constexpr std::array<std::string_view, 12> kClosers = {
    "tool_call", "workflow_call", "helper", "component", "render_component", "schema",
    "custom",    "result",        "error",  "response_text", "tool",         "workflow",
};

// Longer than any word above, so a longer run of word characters can match nothing.
constexpr std::size_t kMaxWordLength = 20;

constexpr std::array<std::string_view, 10> kClosingTags = {
    "[/response_text]", "[/tool_call]", "[/workflow_call]", "[/helper]",
    "[/component]",     "[/render_component]", "[/schema]", "[/result]",
    "[/error]",         "[/custom]",
};

constexpr std::array<std::string_view, 16> kProtocolTags = {
    "[response_text]", "[/response_text]", "[tool_call:",        "[/tool_call]",
    "[workflow_call:", "[/workflow_call]", "[helper_call:",      "[/helper]",
    "[component:",     "[/component]",     "[render_component]", "[/render_component]",
    "[schema:",        "[/schema]",        "[custom:",           "[/custom]",
};

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// A character allowed in a tool, workflow, helper, schema or component name.
bool is_name_char(char32_t c) {
  return !text::is_space(c) && c != U'<' && c != U'>' && c != U'[' && c != U']';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower_word) {
  if (a.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower_word[i]) return false;
  }
  return true;
}

// The character that starts at byte `pos` of `text`: ASCII directly, anything else decoded.
text::DecodedCodePoint character_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return {byte, 1, true};
  return text::decode_utf8(text, pos);
}

// The position after the white space that starts at `pos` and ends by `end`. No character
// decoded from a position before `end` runs past it when `end` is the end of `text` or an ASCII
// byte.
std::size_t skip_space_between(std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end) {
    const text::DecodedCodePoint c = character_at(text, pos);
    if (!text::is_space(c.code_point)) break;
    pos += c.length;
  }
  return pos;
}

// A cursor over the inner text of one tag, between its "[" and its "]". Every loop stops at
// the "]" and at any "[" (which no part of a valid tag contains), which keeps classification
// from reading past the next tag.
class TagReader {
 public:
  TagReader(std::string_view text, std::size_t from, std::size_t close)
      : text_(text), pos_(from), close_(close) {}

  std::size_t pos() const { return pos_; }
  std::size_t close() const { return close_; }
  bool at_end() const { return pos_ == close_; }
  bool at(char c) const { return pos_ < close_ && text_[pos_] == c; }
  void advance() { ++pos_; }  // past an ASCII character

  void skip_space() { pos_ = skip_space_between(text_, pos_, close_); }

  // The run of ASCII letters and "_" at the cursor, cut one past the longest word we know.
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < close_ && pos_ - start <= kMaxWordLength && is_word_byte(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  template <class Pred>
  Span run_while(Pred pred) {
    const std::size_t start = pos_;
    while (pos_ < close_) {
      const text::DecodedCodePoint c = character_at(text_, pos_);
      if (!pred(c.code_point)) break;
      pos_ += c.length;
    }
    return {start, pos_};
  }

  bool consume(std::string_view literal) {
    if (!text_.substr(pos_, close_ - pos_).starts_with(literal)) return false;
    pos_ += literal.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_;
  std::size_t close_;
};

TagShape opener(BlockKind::Tag tag, std::optional<Span> name = {}, std::optional<Span> id = {}) {
  return {TagRole::Opener, tag, name, id};
}

TagShape malformed(BlockKind::Tag tag) { return {TagRole::Malformed, tag, {}, {}}; }

// After "/": one of the closing words and nothing else.
TagShape classify_closer(TagReader& reader) {
  const std::string_view word = reader.word();
  reader.skip_space();
  if (!reader.at_end()) return {};
  for (std::string_view closer : kClosers) {
    if (word == closer) return {TagRole::Closer, BlockKind::ResponseText, {}, {}};
  }
  return {};
}

// The span without white space at either end.
Span trim_span(std::string_view text, Span span) {
  const std::string_view trimmed = text::trim(text.substr(span.begin, span.end - span.begin));
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  return {begin, begin + trimmed.size()};
}

// name "," "c_id" ":" "\"" id "\"", white space allowed around the punctuation.
TagShape parse_component_tag(std::string_view text, TagReader& reader) {
  reader.skip_space();
  const Span name = reader.run_while([](char32_t c) { return is_name_char(c) && c != U','; });
  reader.skip_space();
  if (name.begin == name.end || !reader.at(',')) return malformed(BlockKind::Component);
  reader.advance();
  reader.skip_space();
  if (!reader.consume("c_id")) return malformed(BlockKind::Component);
  reader.skip_space();
  if (!reader.at(':')) return malformed(BlockKind::Component);
  reader.advance();
  reader.skip_space();
  if (!reader.at('"')) return malformed(BlockKind::Component);
  reader.advance();
  const Span id = reader.run_while([](char32_t c) {
    return c != U'"' && c != U'<' && c != U'>' && c != U'[' && c != U']';
  });
  if (!reader.at('"')) return malformed(BlockKind::Component);
  reader.advance();
  reader.skip_space();
  const Span id_text = trim_span(text, id);
  if (!reader.at_end() || id_text.begin == id_text.end) return malformed(BlockKind::Component);
  return opener(BlockKind::Component, name, id);
}

// The remainder after "prefix:".
TagShape classify_remainder(std::string_view text, BlockKind::Tag tag, TagReader& reader) {
  if (tag == BlockKind::Component) return parse_component_tag(text, reader);
  reader.skip_space();
  if (reader.at_end()) return malformed(tag);
  // A custom name is free text up to the "]", spaces included.
  if (tag == BlockKind::Custom) return opener(tag, Span{reader.pos(), reader.close()});
  const Span name = reader.run_while(is_name_char);
  reader.skip_space();
  if (name.begin == name.end || !reader.at_end()) return malformed(tag);
  return opener(tag, name);
}

// Whether `rest`, the inner text of a tag after its leading white space, can still grow into
// `word` (compared without regard to ASCII case when `any_case`), then white space, then the
// "]" or, with `colon`, a ":" and anything. Once false it stays false whatever is appended.
// `word` is ASCII, so a byte of `rest` that starts or continues a non-ASCII character never
// matches a byte of it.
bool may_become(std::string_view rest, std::string_view word, bool any_case, bool colon) {
  const std::size_t n = std::min(rest.size(), word.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((any_case ? ascii_lower(rest[i]) : rest[i]) != word[i]) return false;
  }
  const std::size_t i = skip_space_between(rest, word.size(), rest.size());
  return i >= rest.size() || (colon && rest[i] == ':');
}

}  // namespace

std::string trimmed_text(std::string_view text, Span span) {
  const Span t = trim_span(text, span);
  std::string out;
  text::append_valid_utf8(out, text.substr(t.begin, t.end - t.begin));
  return out;
}

TagShape classify_tag(std::string_view text, std::size_t open, std::size_t close) {
  TagReader reader(text, open + 1, close);
  reader.skip_space();
  if (reader.at('/')) {
    reader.advance();
    return classify_closer(reader);
  }
  const std::string_view word = reader.word();
  reader.skip_space();
  if (reader.at_end()) {
    for (const KindWord& bare : kBareWords) {
      if (equals_ignoring_ascii_case(word, bare.word)) return opener(bare.tag);
    }
    return {};
  }
  if (!reader.at(':')) return {};
  for (const KindWord& prefix : kPrefixes) {
    if (word != prefix.word) continue;
    reader.advance();
    return classify_remainder(text, prefix.tag, reader);
  }
  return {};
}

TagMatch tag_match(std::string_view text, const TagShape& shape) {
  const auto text_of = [&](const std::optional<Span>& span) -> std::optional<std::string> {
    if (!span) return std::nullopt;
    return trimmed_text(text, *span);
  };
  TagMatch match;
  match.name = text_of(shape.name);
  match.params = text_of(shape.id);
  match.kind = shape.tag == BlockKind::Custom ? BlockKind::custom(match.name.value_or(""))
                                              : BlockKind(shape.tag);
  match.closing_tag = closing_tag(shape.tag);
  return match;
}

std::string_view closing_tag(BlockKind::Tag tag) { return kClosingTags[tag]; }

bool starts_with_protocol_tag(std::string_view rest) {
  // Most brackets are no tag at all; the character after "[" rules out nearly all of them.
  if (rest.size() < 2 || rest[0] != '[') return false;
  switch (rest[1]) {
    case '/': case 'r': case 't': case 'w': case 'h': case 'c': case 's': break;
    default: return false;
  }
  for (std::string_view tag : kProtocolTags) {
    if (rest.starts_with(tag)) return true;
  }
  return false;
}

// Whether a "[" followed by `inner`, with no "]" yet, can still become an opener, a malformed
// opener or a closer once more text and its "]" arrive. When it cannot, that "[" is loose text
// for good, as it is now.
bool may_become_tag(std::string_view inner) {
  const std::string_view rest = inner.substr(skip_space_between(inner, 0, inner.size()));
  if (rest.empty()) return true;
  if (rest[0] == '/') {
    for (std::string_view word : kClosers) {
      if (may_become(rest.substr(1), word, false, false)) return true;
    }
    return false;
  }
  for (const KindWord& bare : kBareWords) {
    if (may_become(rest, bare.word, true, false)) return true;
  }
  for (const KindWord& prefix : kPrefixes) {
    if (may_become(rest, prefix.word, false, true)) return true;
  }
  return false;
}

}  // namespace tolvane::protocol
