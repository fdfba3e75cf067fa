#include "protocol/block_scanner.h"

#include <algorithm>
#include <utility>

#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

// The loose text is kept as UTF-8 (valid: the scanned characters are), so that a scan resumed
// late in a long plain answer takes what came before as it is rather than converting it again.
void flush_loose(std::string& loose, std::vector<Block>& blocks) {
  std::string text(text::trim(loose));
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

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The characters of `text` (`count` of them) before its last one when appended bytes may still
// complete that one.
std::size_t complete_characters(std::string_view text, std::size_t count) {
  return complete_prefix_length(text) == text.size() ? count : count - 1;
}

}  // namespace

std::size_t complete_prefix_length(std::string_view text) {
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && is_continuation_byte(text[lead - 1])) --lead;
  if (lead == 0) return text.size();
  --lead;
  const auto byte = static_cast<unsigned char>(text[lead]);
  const std::size_t announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
  if (byte < 0xC2 || byte > 0xF4 || text.size() - lead >= announced) return text.size();
  // A prefix that no continuation can make valid ("\xE0\x80") is already final.
  return text::decode_utf8(text, lead).length == text.size() - lead ? lead : text.size();
}

BlockScanner::BlockScanner(std::string_view text, std::string loose)
    : chars_(text::to_code_points(text)), seed_(std::move(loose)) {
  resume_limit_ = complete_characters(text, chars_.size());
}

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

// A body that stopped at its closer or at a whole tag ends there whatever follows; one that
// stopped at the end of the text or at an unfinished tag may still grow.
bool BlockScanner::body_decided(Span body) {
  return pos_ > body.end || first_close_from(pos_) != kNone;
}

// What follows the "[" at `open` up to the end of the text, without an unfinished character at
// the end: the bytes that complete it may make any character, so only what precedes it can rule
// a tag out.
std::u32string_view BlockScanner::after_bracket(std::size_t open) const {
  const std::size_t from = open + 1;
  return std::u32string_view(chars_).substr(from, std::max(from, resume_limit_) - from);
}

// Whether no text appended without a "[" can make a "[" of `body`, a body that ran to the end of
// the text, end it: a "[" followed by a "]" was read whole and kept, and one after the last "]"
// stays text when it can no longer start a tag.
bool BlockScanner::brackets_stay_loose(Span body) const {
  const std::u32string_view text =
      std::u32string_view(chars_).substr(body.begin, body.end - body.begin);
  const std::size_t last_close = text.rfind(U']');
  const std::size_t from = last_close == std::u32string_view::npos ? 0 : last_close;
  for (std::size_t at = text.find(U'[', from); at != std::u32string_view::npos;
       at = text.find(U'[', at + 1)) {
    if (may_become_tag(after_bracket(body.begin + at))) return false;
  }
  return true;
}

// The scan stands between two steps with the loose buffer `loose_size` long.
void BlockScanner::note_resume(std::size_t loose_size) {
  if (!resumable_ || pos_ > resume_limit_) return;
  resume_.position = pos_;
  resume_loose_size_ = loose_size;
  resume_loose_kept_ = false;
}

// Before the loose buffer is flushed or returned, the part read before the resume point.
void BlockScanner::keep_resume_loose(const std::string& loose) {
  if (resume_loose_kept_) return;
  resume_.loose.assign(loose, 0, resume_loose_size_);
  resume_loose_kept_ = true;
}

bool BlockScanner::open_block(std::size_t close, const TagShape& shape,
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
  if (body_decided(body)) {
    settled_unfiltered_ = blocks.size();
    settled_.position = pos_;
    return true;
  }
  if (at_end() && brackets_stay_loose(body)) {
    open_end_ = OpenEnd{start, body.begin};
  }
  return false;
}

std::vector<Block> BlockScanner::scan() {
  std::vector<Block> blocks;
  std::string loose = std::move(seed_);
  const std::u32string_view chars(chars_);
  while (!at_end()) {
    note_resume(loose.size());
    if (chars_[pos_] != U'[') {
      const std::size_t from = pos_;
      skip_to_bracket();
      // Plain text is read a character at a time: any point inside it is a resume point.
      if (resumable_ && from < resume_limit_ && resume_limit_ < pos_) {
        append_characters(loose, chars.substr(from, resume_limit_ - from));
        resume_.position = resume_limit_;
        resume_loose_size_ = loose.size();
        resume_loose_kept_ = false;
        append_characters(loose, chars.substr(resume_limit_, pos_ - resume_limit_));
      } else {
        append_characters(loose, chars.substr(from, pos_ - from));
      }
      continue;
    }
    if (starts_with_at(kResponseTextOpener)) {
      keep_resume_loose(loose);
      flush_loose(loose, blocks);
      const TagShape response_text{TagRole::Opener, BlockKind::ResponseText, {}, {}};
      resumable_ = open_block(pos_ + kResponseTextOpener.size() - 1, response_text, blocks) &&
                   resumable_;
      continue;
    }
    if (at_trailing_fragment()) {
      resumable_ = false;
      break;
    }
    const std::size_t close = read_tag();
    if (close == kNone) {
      // Still loose text if no "]" ever comes; a "]" may yet make it a tag unless what follows
      // the "[" already rules every tag out.
      if (may_become_tag(after_bracket(pos_))) resumable_ = false;
      text::append_utf8(loose, chars_[pos_++]);
      continue;
    }
    const TagShape shape = classify_tag(chars_, pos_, close);
    switch (shape.role) {
      case TagRole::Opener:
        keep_resume_loose(loose);
        flush_loose(loose, blocks);
        resumable_ = open_block(close, shape, blocks) && resumable_;
        break;
      case TagRole::Malformed: {
        // Dropped with its body and closer; the loose text around it runs together.
        pos_ = close + 1;
        const Span body = collect_until(closing_tag(shape.tag));
        skip_closing(closing_tag(shape.tag));
        resumable_ = body_decided(body) && resumable_;
        break;
      }
      case TagRole::Closer:
        pos_ = close + 1;
        break;
      case TagRole::None:
        // Bracketed text that is no tag: read on as loose text, one character at a time.
        text::append_utf8(loose, chars_[pos_++]);
        break;
    }
  }
  note_resume(loose.size());
  keep_resume_loose(loose);
  flush_loose(loose, blocks);
  // Settled blocks are tagged, so when there are any the filter keeps exactly the bracketed ones.
  const auto settled_end = blocks.begin() + static_cast<std::ptrdiff_t>(settled_unfiltered_);
  settled_.blocks = static_cast<std::size_t>(std::count_if(
      blocks.begin(), settled_end, [](const Block& block) { return block.raw.starts_with('['); }));
  apply_final_filter(blocks);
  return blocks;
}

}  // namespace tolvane::protocol
