#pragma once
// Cuts model output into protocol blocks ("[tool_call: name] ... [/tool_call]" and the other
// kinds) and the loose text between them. The orchestrator scans its whole accumulated output
// again after every streamed chunk, so a scan must give a usable result for text that stops in
// the middle of a block or a tag, and must stay linear in the length of the text.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/block.h"
#include "protocol/tag_grammar.h"

namespace tolvane::protocol {

// The bytes of `text` before its last character when appended bytes may still complete that
// one (a lead byte followed by fewer continuation bytes than it announces, which reads as one
// U+FFFD for now); all of `text` otherwise. Continuation bytes without such a lead are stray:
// each is a U+FFFD that no byte appended later changes.
std::size_t complete_prefix_length(std::string_view text);

class BlockScanner {
 public:
  // A scanner over `text` with the cursor at its start. Invalid UTF-8 is read as U+FFFD; the
  // scan reads the bytes in place, so `text` must outlive it. `loose` is loose text that a scan
  // of what came before `text` had read and not yet flushed (see `resume`), as UTF-8; the scan
  // goes on as if it had just read it.
  explicit BlockScanner(std::string_view text, std::string loose = {});

  // The blocks from the cursor to the end of the text, or up to an unfinished tag at its end,
  // after the final filter. Never fails; a scanner serves one scan.
  std::vector<Block> scan();

  // After `scan`: how many of the blocks it returned, from the first, no text appended later can
  // change (tagged blocks whose end was decided by a whole tag: their own closer or the next
  // tag), and the character position after them where a scan of the rest may resume. Lets a
  // caller that scans a growing text keep those blocks and scan only what follows them.
  struct Settled {
    std::size_t blocks = 0;
    std::size_t position = 0;  // in characters from the start of the text
  };
  Settled settled() const { return settled_; }

  // After `scan`: when its last block was opened by a tag and its body runs to the end of the
  // text, holding no "[" that later text could turn into a tag, where that block and its body
  // begin (in characters). Text without "[" appended to the scanned text changes nothing but
  // that body.
  struct OpenEnd {
    std::size_t block = 0;
    std::size_t body = 0;
  };
  std::optional<OpenEnd> open_end() const { return open_end_; }

  // After `scan`: the furthest point, at or after the settled position, from which a scan of the
  // rest seeded with `loose` gives what this scan gave, whatever text is appended later. Every
  // decision before it is final: each "[" before it is resolved by its "]" or can no longer
  // start a tag, and it lies before any unfinished character at the end of the text.
  struct Resume {
    std::size_t position = 0;  // in characters from the start of the text
    std::string loose;         // the loose text read and not flushed before `position`
  };
  const Resume& resume() const { return resume_; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Positions inside the scanner are byte offsets into the text, each at the start of a
  // character; the results report them in characters.
  bool at_end() const { return pos_ >= text_.size(); }
  bool starts_with_at(std::string_view literal) const;
  std::size_t first_close_from(std::size_t from);
  std::size_t read_tag();
  bool at_trailing_fragment();
  bool ends_body(std::string_view closing);
  Span collect_until(std::string_view closing);
  void skip_to_bracket();
  bool open_block(std::size_t close, const TagShape& shape, std::vector<Block>& blocks);
  bool body_decided(Span body);
  std::string_view after_bracket(std::size_t open) const;
  bool brackets_stay_loose(Span body) const;
  void read_plain_text(std::string& loose);
  void note_resume(std::size_t loose_size);
  void keep_resume_loose(const std::string& loose);
  void report_positions();

  std::string_view text_;
  std::size_t pos_ = 0;
  // The first "]" at or after `close_from_` (kNone when there is none). The cursor only moves
  // forward, so one forward search serves every "[" up to that "]".
  std::size_t close_from_ = kNone;
  std::size_t close_ = kNone;
  Settled settled_;
  std::size_t settled_at_ = 0;  // `settled_.position` in bytes
  std::optional<OpenEnd> open_end_;
  OpenEnd open_end_at_;  // `open_end_` in bytes
  std::size_t settled_unfiltered_ = 0;  // blocks before the final filter
  std::string seed_;
  // Resume points are noted while every decision so far is final, and never past the start of
  // the last character when appended bytes may still complete it.
  bool resumable_ = true;
  std::size_t resume_limit_ = 0;
  std::size_t resume_at_ = 0;  // `resume_.position` in bytes
  std::size_t resume_loose_size_ = 0;
  bool resume_loose_kept_ = false;
  Resume resume_;
};

}  // namespace tolvane::protocol
