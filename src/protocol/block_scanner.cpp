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

// Counts the characters before byte offsets that start characters, walking on from the last
// offset asked about when the next one lies after it.
class CharacterCounter {
 public:
  explicit CharacterCounter(std::string_view text) : text_(text) {}

  std::size_t before(std::size_t byte) {
    if (byte < byte_) byte_ = count_ = 0;
    count_ += text::count_code_points(text_.substr(byte_, byte - byte_));
    byte_ = byte;
    return count_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::size_t complete_prefix_length(std::string_view text) {
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && text::is_continuation_byte(text[lead - 1])) --lead;
  if (lead == 0) return text.size();
  --lead;
  const auto byte = static_cast<unsigned char>(text[lead]);
  const std::size_t announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
  if (byte < 0xC2 || byte > 0xF4 || text.size() - lead >= announced) return text.size();
  // A prefix that no continuation can make valid ("\xE0\x80") is already final.
  return text::decode_utf8(text, lead).length == text.size() - lead ? lead : text.size();
}

BlockScanner::BlockScanner(std::string_view text, std::string loose)
    : text_(text), seed_(std::move(loose)), resume_limit_(complete_prefix_length(text)) {}

bool BlockScanner::starts_with_at(std::string_view literal) const {
  return text_.substr(pos_).starts_with(literal);
}

// Queries come at the cursor, which never moves back, so each search starts past the "]"
// the previous one found and the searches together read the text once.
std::size_t BlockScanner::first_close_from(std::size_t from) {
  if (close_from_ != kNone && from >= close_from_ && close_ >= from) return close_;
  const std::size_t found = from < text_.size() ? text_.find(']', from) : std::string_view::npos;
  close_from_ = from;
  close_ = found == std::string_view::npos ? kNone : found;
  return close_;
}

// The position of the "]" that ends the tag at the cursor, or kNone when the cursor is not at
// "[" or no "]" follows.
std::size_t BlockScanner::read_tag() {
  if (at_end() || text_[pos_] != '[') return kNone;
  return first_close_from(pos_ + 1);
}

// The beginning of a tag at the very end of the text, or an opener whose "]" has not come yet:
// left for the next scan, which will see more of it.
bool BlockScanner::at_trailing_fragment() {
  const std::string_view rest = text_.substr(pos_);
  for (const std::string_view tag : {kResponseTextOpener, kResponseTextCloser}) {
    if (rest.size() < tag.size() && tag.starts_with(rest)) return true;
  }
  return rest.starts_with('[') && first_close_from(pos_) == kNone &&
         starts_with_protocol_tag(rest);
}

// Blocks never nest: any opener and any recognised closer, not only the block's own, ends a body.
bool BlockScanner::ends_body(std::string_view closing) {
  if (at_end()) return true;
  if (text_[pos_] != '[') return false;
  if (starts_with_at(closing) || starts_with_at(kResponseTextOpener) ||
      starts_with_at(kResponseTextCloser) || at_trailing_fragment()) {
    return true;
  }
  const std::size_t close = read_tag();
  if (close == kNone) return false;
  const TagRole role = classify_tag(text_, pos_, close).role;
  return role == TagRole::Opener || role == TagRole::Closer;
}

// The body from the cursor, which is left where the body ends, past `closing` when that ends it.
Span BlockScanner::collect_until(std::string_view closing) {
  const std::size_t start = pos_;
  while (true) {
    skip_to_bracket();
    if (ends_body(closing)) break;
    ++pos_;
  }
  const Span body{start, pos_};
  if (starts_with_at(closing)) pos_ += closing.size();
  return body;
}

// Only a "[" can end a body or start a tag or a fragment; everything before the next one is
// plain text.
void BlockScanner::skip_to_bracket() {
  const std::size_t found = text_.find('[', pos_);
  pos_ = found == std::string_view::npos ? text_.size() : found;
}

// A body that stopped at its closer or at a whole tag ends there whatever follows; one that
// stopped at the end of the text or at an unfinished tag may still grow.
bool BlockScanner::body_decided(Span body) {
  return pos_ > body.end || first_close_from(pos_) != kNone;
}

// What follows the "[" at `open` up to the end of the text, without an unfinished character at
// the end: the bytes that complete it may make any character, so only what precedes it can rule
// a tag out.
std::string_view BlockScanner::after_bracket(std::size_t open) const {
  const std::size_t from = open + 1;
  return text_.substr(from, std::max(from, resume_limit_) - from);
}

// Whether no text appended without a "[" can make a "[" of `body`, a body that ran to the end of
// the text, end it: a "[" followed by a "]" was read whole and kept, and one after the last "]"
// stays text when it can no longer start a tag.
bool BlockScanner::brackets_stay_loose(Span body) const {
  const std::string_view text = text_.substr(body.begin, body.end - body.begin);
  const std::size_t last_close = text.rfind(']');
  const std::size_t from = last_close == std::string_view::npos ? 0 : last_close;
  for (std::size_t at = text.find('[', from); at != std::string_view::npos;
       at = text.find('[', at + 1)) {
    if (may_become_tag(after_bracket(body.begin + at))) return false;
  }
  return true;
}

// The plain text from the cursor to the next "[" or the end, onto the loose buffer. Plain text
// is read a character at a time, so any point inside it is a resume point.
void BlockScanner::read_plain_text(std::string& loose) {
  const std::size_t from = pos_;
  skip_to_bracket();
  if (resumable_ && from < resume_limit_ && resume_limit_ < pos_) {
    text::append_valid_utf8(loose, text_.substr(from, resume_limit_ - from));
    resume_at_ = resume_limit_;
    resume_loose_size_ = loose.size();
    resume_loose_kept_ = false;
    text::append_valid_utf8(loose, text_.substr(resume_limit_, pos_ - resume_limit_));
  } else {
    text::append_valid_utf8(loose, text_.substr(from, pos_ - from));
  }
}

// The scan stands between two steps with the loose buffer `loose_size` long.
void BlockScanner::note_resume(std::size_t loose_size) {
  if (!resumable_ || pos_ > resume_limit_) return;
  resume_at_ = pos_;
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
  TagMatch match = tag_match(text_, shape);
  pos_ = close + 1;
  const Span body = collect_until(match.closing_tag);
  Block block;
  block.content = trimmed_text(text_, body);
  block.raw = trimmed_text(text_, {start, pos_});
  block.name = std::move(match.name);
  block.params = std::move(match.params);
  block.kind = std::move(match.kind);
  blocks.push_back(std::move(block));
  if (body_decided(body)) {
    settled_unfiltered_ = blocks.size();
    settled_at_ = pos_;
    return true;
  }
  if (at_end() && brackets_stay_loose(body)) {
    open_end_ = OpenEnd{};
    open_end_at_ = OpenEnd{start, body.begin};
  }
  return false;
}

// The positions noted in bytes, in characters as the results report them.
void BlockScanner::report_positions() {
  CharacterCounter counter(text_);
  settled_.position = counter.before(settled_at_);
  if (open_end_) {
    open_end_->block = counter.before(open_end_at_.block);
    open_end_->body = counter.before(open_end_at_.body);
  }
  resume_.position = counter.before(resume_at_);
}

std::vector<Block> BlockScanner::scan() {
  std::vector<Block> blocks;
  std::string loose = std::move(seed_);
  while (!at_end()) {
    note_resume(loose.size());
    if (text_[pos_] != '[') {
      read_plain_text(loose);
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
      loose.push_back(text_[pos_++]);
      continue;
    }
    const TagShape shape = classify_tag(text_, pos_, close);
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
        resumable_ = body_decided(body) && resumable_;
        break;
      }
      case TagRole::Closer:
        pos_ = close + 1;
        break;
      case TagRole::None:
        // Bracketed text that is no tag: read on as loose text, one character at a time.
        loose.push_back(text_[pos_++]);
        break;
    }
  }
  note_resume(loose.size());
  keep_resume_loose(loose);
  flush_loose(loose, blocks);
  report_positions();
  // Settled blocks are tagged, so when there are any the filter keeps exactly the bracketed ones.
  const auto settled_end = blocks.begin() + static_cast<std::ptrdiff_t>(settled_unfiltered_);
  settled_.blocks = static_cast<std::size_t>(std::count_if(
      blocks.begin(), settled_end, [](const Block& block) { return block.raw.starts_with('['); }));
  apply_final_filter(blocks);
  return blocks;
}

}  // namespace tolvane::protocol
