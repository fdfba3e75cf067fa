#include "protocol/tag_grammar.h"

#include <array>

#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

struct KindWord {
  std::u32string_view word;
  BlockKind::Tag tag;
};

// Whole-tag words, compared without regard to ASCII case.
constexpr std::array<KindWord, 4> kBareWords = {{
    {U"error", BlockKind::Error},
    {U"result", BlockKind::Result},
    {U"response_text", BlockKind::ResponseText},
    {U"render_component", BlockKind::RenderComponent},
}};

// Prefixes before the first ":", compared exactly.
constexpr std::array<KindWord, 6> kPrefixes = {{
    {U"tool_call", BlockKind::ToolCall},
    {U"workflow_call", BlockKind::WorkflowCall},
    {U"helper_call", BlockKind::Helper},
    {U"schema", BlockKind::Schema},
    {U"custom", BlockKind::Custom},
    {U"component", BlockKind::Component},
}};

// The words after "/" that close a block. Models often shorten the two most frequent closers,
// so "/tool" and "/workflow" are accepted as well.
constexpr std::array<std::u32string_view, 12> kClosers = {
    U"tool_call", U"workflow_call", U"helper", U"component", U"render_component", U"schema",
    U"custom",    U"result",        U"error",  U"response_text", U"tool",         U"workflow",
};

// Longer than any word above, so a longer run of word characters can match nothing.
constexpr std::size_t kMaxWordLength = 20;

constexpr std::array<std::u32string_view, 10> kClosingTags = {
    U"[/response_text]", U"[/tool_call]", U"[/workflow_call]", U"[/helper]",
    U"[/component]",     U"[/render_component]", U"[/schema]", U"[/result]",
    U"[/error]",         U"[/custom]",
};

constexpr std::array<std::u32string_view, 16> kProtocolTags = {
    U"[response_text]", U"[/response_text]", U"[tool_call:",        U"[/tool_call]",
    U"[workflow_call:", U"[/workflow_call]", U"[helper_call:",      U"[/helper]",
    U"[component:",     U"[/component]",     U"[render_component]", U"[/render_component]",
    U"[schema:",        U"[/schema]",        U"[custom:",           U"[/custom]",
};

bool is_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
}

// A character allowed in a tool, workflow, helper, schema or component name.
bool is_name_char(char32_t c) {
  return !text::is_space(c) && c != U'<' && c != U'>' && c != U'[' && c != U']';
}

char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

bool equals_ignoring_ascii_case(std::u32string_view a, std::u32string_view lower_word) {
  if (a.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower_word[i]) return false;
  }
  return true;
}

// A cursor over the inner text of one tag, between its "[" and its "]". Every loop stops at
// the "]" and at any "[" (which no part of a valid tag contains), which keeps classification
// from reading past the next tag.
class TagReader {
 public:
  TagReader(std::u32string_view chars, std::size_t from, std::size_t close)
      : chars_(chars), pos_(from), close_(close) {}

  std::size_t pos() const { return pos_; }
  std::size_t close() const { return close_; }
  bool at_end() const { return pos_ == close_; }
  bool at(char32_t c) const { return pos_ < close_ && chars_[pos_] == c; }
  void advance() { ++pos_; }

  void skip_space() {
    while (pos_ < close_ && text::is_space(chars_[pos_])) ++pos_;
  }

  // The run of ASCII letters and "_" at the cursor, cut one past the longest word we know.
  std::u32string_view word() {
    const std::size_t start = pos_;
    while (pos_ < close_ && pos_ - start <= kMaxWordLength && is_word_char(chars_[pos_])) ++pos_;
    return chars_.substr(start, pos_ - start);
  }

  template <class Pred>
  Span run_while(Pred pred) {
    const std::size_t start = pos_;
    while (pos_ < close_ && pred(chars_[pos_])) ++pos_;
    return {start, pos_};
  }

  bool consume(std::u32string_view literal) {
    if (close_ - pos_ < literal.size() || chars_.substr(pos_, literal.size()) != literal) {
      return false;
    }
    pos_ += literal.size();
    return true;
  }

 private:
  std::u32string_view chars_;
  std::size_t pos_;
  std::size_t close_;
};

TagShape opener(BlockKind::Tag tag, std::optional<Span> name = {}, std::optional<Span> id = {}) {
  return {TagRole::Opener, tag, name, id};
}

TagShape malformed(BlockKind::Tag tag) { return {TagRole::Malformed, tag, {}, {}}; }

// After "/": one of the closing words and nothing else.
TagShape classify_closer(TagReader& reader) {
  const std::u32string_view word = reader.word();
  reader.skip_space();
  if (!reader.at_end()) return {};
  for (std::u32string_view closer : kClosers) {
    if (word == closer) return {TagRole::Closer, BlockKind::ResponseText, {}, {}};
  }
  return {};
}

// name "," "c_id" ":" "\"" id "\"", white space allowed around the punctuation.
TagShape parse_component_tag(std::u32string_view chars, TagReader& reader) {
  reader.skip_space();
  const Span name = reader.run_while([](char32_t c) { return is_name_char(c) && c != U','; });
  reader.skip_space();
  if (name.begin == name.end || !reader.at(U',')) return malformed(BlockKind::Component);
  reader.advance();
  reader.skip_space();
  if (!reader.consume(U"c_id")) return malformed(BlockKind::Component);
  reader.skip_space();
  if (!reader.at(U':')) return malformed(BlockKind::Component);
  reader.advance();
  reader.skip_space();
  if (!reader.at(U'"')) return malformed(BlockKind::Component);
  reader.advance();
  const Span id = reader.run_while([](char32_t c) {
    return c != U'"' && c != U'<' && c != U'>' && c != U'[' && c != U']';
  });
  if (!reader.at(U'"')) return malformed(BlockKind::Component);
  reader.advance();
  reader.skip_space();
  const Span id_text = trim_span(chars, id);
  if (!reader.at_end() || id_text.begin == id_text.end) return malformed(BlockKind::Component);
  return opener(BlockKind::Component, name, id);
}

// The remainder after "prefix:".
TagShape classify_remainder(std::u32string_view chars, BlockKind::Tag tag, TagReader& reader) {
  if (tag == BlockKind::Component) return parse_component_tag(chars, reader);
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
bool may_become(std::u32string_view rest, std::u32string_view word, bool any_case, bool colon) {
  const auto lower = [](char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; };
  const std::size_t n = std::min(rest.size(), word.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((any_case ? lower(rest[i]) : rest[i]) != word[i]) return false;
  }
  std::size_t i = word.size();
  while (i < rest.size() && text::is_space(rest[i])) ++i;
  return i >= rest.size() || (colon && rest[i] == U':');
}

}  // namespace

Span trim_span(std::u32string_view chars, Span span) {
  while (span.begin < span.end && text::is_space(chars[span.begin])) ++span.begin;
  while (span.end > span.begin && text::is_space(chars[span.end - 1])) --span.end;
  return span;
}

void append_characters(std::string& out, std::u32string_view chars) {
  out.reserve(out.size() + chars.size());
  for (const char32_t c : chars) {
    // Most text is ASCII, one byte each.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      text::append_utf8(out, c);
    }
  }
}

std::string trimmed_text(std::u32string_view chars, Span span) {
  const Span t = trim_span(chars, span);
  std::string out;
  append_characters(out, chars.substr(t.begin, t.end - t.begin));
  return out;
}

TagShape classify_tag(std::u32string_view chars, std::size_t open, std::size_t close) {
  TagReader reader(chars, open + 1, close);
  reader.skip_space();
  if (reader.at(U'/')) {
    reader.advance();
    return classify_closer(reader);
  }
  const std::u32string_view word = reader.word();
  reader.skip_space();
  if (reader.at_end()) {
    for (const KindWord& bare : kBareWords) {
      if (equals_ignoring_ascii_case(word, bare.word)) return opener(bare.tag);
    }
    return {};
  }
  if (!reader.at(U':')) return {};
  for (const KindWord& prefix : kPrefixes) {
    if (word != prefix.word) continue;
    reader.advance();
    return classify_remainder(chars, prefix.tag, reader);
  }
  return {};
}

TagMatch tag_match(std::u32string_view chars, const TagShape& shape) {
  const auto text_of = [&](const std::optional<Span>& span) -> std::optional<std::string> {
    if (!span) return std::nullopt;
    return trimmed_text(chars, *span);
  };
  TagMatch match;
  match.name = text_of(shape.name);
  match.params = text_of(shape.id);
  match.kind = shape.tag == BlockKind::Custom ? BlockKind::custom(match.name.value_or(""))
                                              : BlockKind(shape.tag);
  match.closing_tag = closing_tag(shape.tag);
  return match;
}

std::u32string_view closing_tag(BlockKind::Tag tag) { return kClosingTags[tag]; }

bool starts_with_protocol_tag(std::u32string_view rest) {
  // Most brackets are no tag at all; the character after "[" rules out nearly all of them.
  if (rest.size() < 2 || rest[0] != U'[') return false;
  switch (rest[1]) {
    case U'/': case U'r': case U't': case U'w': case U'h': case U'c': case U's': break;
    default: return false;
  }
  for (std::u32string_view tag : kProtocolTags) {
    if (rest.starts_with(tag)) return true;
  }
  return false;
}

// Whether a "[" followed by `inner`, with no "]" yet, can still become an opener, a malformed
// opener or a closer once more text and its "]" arrive. When it cannot, that "[" is loose text
// for good, as it is now.
bool may_become_tag(std::u32string_view inner) {
  std::size_t start = 0;
  while (start < inner.size() && text::is_space(inner[start])) ++start;
  const std::u32string_view rest = inner.substr(start);
  if (rest.empty()) return true;
  if (rest[0] == U'/') {
    for (std::u32string_view word : kClosers) {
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
