#include "protocol/block_scanner.h"

#include <algorithm>
#include <utility>

#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

void flush_loose(std::u32string& loose, std::vector<Block>& blocks) {
  std::string text = trimmed_text(loose, {0, loose.size()});
  loose.clear();
  if (text.empty()) return;
  Block block;
  block.raw = text;
  block.content = std::move(text);
  blocks.push_back(std::move(block));
}

// An answer that holds any protocol block loses its loose text, except loose text that itself
// begins with "[".
void apply_final_filter(std::vector<Block>& blocks) {
  const auto is_bracketed = [](const Block& block) { return block.raw.starts_with('['); };
  if (std::none_of(blocks.begin(), blocks.end(), is_bracketed)) return;
  std::erase_if(blocks, [&](const Block& block) { return !is_bracketed(block); });
}

}  // namespace

BlockScanner::BlockScanner(std::string_view text) : chars_(text::to_code_points(text)) {}

bool BlockScanner::starts_with_at(std::u32string_view literal) const {
  return std::u32string_view(chars_).substr(pos_).starts_with(literal);
}

// Queries come at the cursor, which never moves back, so each search starts past the "]"
// the previous one found and the searches together read the text once.
std::size_t BlockScanner::first_close_from(std::size_t from) {
  if (close_from_ != kNone && from >= close_from_ && close_ >= from) return close_;
  std::size_t i = from;
  while (i < chars_.size() && chars_[i] != U']') ++i;
  close_from_ = from;
  close_ = i < chars_.size() ? i : kNone;
  return close_;
}

// The position of the "]" that ends the tag at the cursor, or kNone when the cursor is not at
// "[" or no "]" follows.
std::size_t BlockScanner::read_tag() {
  if (at_end() || chars_[pos_] != U'[') return kNone;
  return first_close_from(pos_ + 1);
}

bool BlockScanner::at_unterminated_opener() {
  return !at_end() && chars_[pos_] == U'[' && first_close_from(pos_) == kNone &&
         starts_with_protocol_tag(std::u32string_view(chars_).substr(pos_));
}

// The beginning of a tag at the very end of the text: left for the next scan, which will see
// more of it.
bool BlockScanner::at_trailing_fragment() {
  const std::u32string_view rest = std::u32string_view(chars_).substr(pos_);
  if (rest.size() < kResponseTextOpener.size() && kResponseTextOpener.starts_with(rest)) {
    return true;
  }
  if (rest.size() < kResponseTextCloser.size() && kResponseTextCloser.starts_with(rest)) {
    return true;
  }
  return at_unterminated_opener();
}

// Blocks never nest: any opener and any recognised closer, not only the block's own, ends a body.
bool BlockScanner::ends_body(std::u32string_view closing) {
  if (at_end()) return true;
  if (chars_[pos_] != U'[') return false;
  if (starts_with_at(closing) || starts_with_at(kResponseTextOpener) ||
      starts_with_at(kResponseTextCloser) || at_trailing_fragment()) {
    return true;
  }
  const std::size_t close = read_tag();
  if (close == kNone) return false;
  const TagRole role = classify_tag(chars_, pos_, close).role;
  return role == TagRole::Opener || role == TagRole::Closer;
}

// The body from the cursor, which is left where the body ends.
Span BlockScanner::collect_until(std::u32string_view closing) {
  const std::size_t start = pos_;
  while (true) {
    skip_to_bracket();
    if (ends_body(closing)) break;
    ++pos_;
  }
  return {start, pos_};
}

// Only a "[" can end a body or start a tag or a fragment; everything before the next one is
// plain text.
void BlockScanner::skip_to_bracket() {
  while (pos_ < chars_.size() && chars_[pos_] != U'[') ++pos_;
}

void BlockScanner::skip_closing(std::u32string_view closing) {
  if (starts_with_at(closing)) pos_ += closing.size();
}

void BlockScanner::open_block(std::size_t close, const TagShape& shape,
                              std::vector<Block>& blocks) {
  const std::size_t start = pos_;
  TagMatch match = tag_match(chars_, shape);
  pos_ = close + 1;
  const Span body = collect_until(match.closing_tag);
  skip_closing(match.closing_tag);
  Block block;
  block.content = trimmed_text(chars_, body);
  block.raw = trimmed_text(chars_, {start, pos_});
  block.name = std::move(match.name);
  block.params = std::move(match.params);
  block.kind = std::move(match.kind);
  blocks.push_back(std::move(block));
  // A body that stopped at its closer or at a whole tag ends there whatever follows; one that
  // stopped at the end of the text or at an unfinished tag may still grow.
  if (pos_ > body.end || first_close_from(pos_) != kNone) {
    settled_unfiltered_ = blocks.size();
    settled_.position = pos_;
  } else if (at_end() &&
             std::u32string_view(chars_).substr(body.begin, body.end - body.begin).find(U'[') ==
                 std::u32string_view::npos) {
    open_end_ = OpenEnd{start, body.begin};
  }
}

std::vector<Block> BlockScanner::scan() {
  std::vector<Block> blocks;
  std::u32string loose;
  while (!at_end()) {
    if (chars_[pos_] != U'[') {
      const std::size_t from = pos_;
      skip_to_bracket();
      loose.append(chars_, from, pos_ - from);
      continue;
    }
    if (starts_with_at(kResponseTextOpener)) {
      flush_loose(loose, blocks);
      const TagShape response_text{TagRole::Opener, BlockKind::ResponseText, {}, {}};
      open_block(pos_ + kResponseTextOpener.size() - 1, response_text, blocks);
      continue;
    }
    if (at_trailing_fragment()) break;
    const std::size_t close = read_tag();
    if (close == kNone) {
      loose.push_back(chars_[pos_++]);
      continue;
    }
    const TagShape shape = classify_tag(chars_, pos_, close);
    switch (shape.role) {
      case TagRole::Opener:
        flush_loose(loose, blocks);
        open_block(close, shape, blocks);
        break;
      case TagRole::Malformed:
        // Dropped with its body and closer; the loose text around it runs together.
        pos_ = close + 1;
        collect_until(closing_tag(shape.tag));
        skip_closing(closing_tag(shape.tag));
        break;
      case TagRole::Closer:
        pos_ = close + 1;
        break;
      case TagRole::None:
        // Bracketed text that is no tag: read on as loose text, one character at a time.
        loose.push_back(chars_[pos_++]);
        break;
    }
  }
  flush_loose(loose, blocks);
  // Settled blocks are tagged, so when there are any the filter keeps exactly the bracketed ones.
  const auto settled_end = blocks.begin() + static_cast<std::ptrdiff_t>(settled_unfiltered_);
  settled_.blocks = static_cast<std::size_t>(std::count_if(
      blocks.begin(), settled_end, [](const Block& block) { return block.raw.starts_with('['); }));
  apply_final_filter(blocks);
  return blocks;
}

}  // namespace tolvane::protocol
