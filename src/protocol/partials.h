#pragma once
// What was delivered of each response-text segment since the orchestrator's last reset: the one
// place that knows the "delta" of a streamed response text. The orchestrator reports a segment
// again and again with its whole text so far; the listener also receives the new part.
//
// No text is kept here. A text that lies in the answer is remembered by its place there, and the
// answer only grows until the reset, so a later text from the same place that ends no earlier
// holds it: its delta is the rest, found without comparing. Any other text is remembered by its
// length and a digest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "json/digest.h"
#include "json/value.h"

namespace tolvane::protocol {

// Bytes [begin, end) of the answer.
struct AnswerSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What a response text delivered now adds to its segment's last text.
struct TextDelta {
  // The delta: the part of the text added since the segment's last text when the text extends
  // that, otherwise (first report, or a text that was rewritten, shortened or replaced) the whole
  // text. A view into the text.
  std::string_view added;
  std::uint64_t segment = 0;
  // The tracker's texts since its last reset, numbered apart from those of every other tracker
  // and reset in the process: what `extends` refers to.
  std::uint64_t stream = 0;
  // The text is the segment's last text, which reached the listener, followed by `added`.
  bool extends = false;
  // The event's "raw" is its "text" (a response text read from the answer).
  bool raw_is_text = false;
  // The event's text, a view valid during the call. When `text_elsewhere`, the value's "text"
  // and "raw" are left empty and both are this text, which lies in the answer: the emitter keeps
  // no copy of a response text that streams, only where it lies. A handler that wants the value
  // whole fills them in (`with_text`).
  std::string_view text{};
  bool text_elsewhere = false;
  // When not null, the event's value, which nothing reads once the call returns: a handler done
  // with the value and with `added` (a view into it) may let go of it (`json::release`) before
  // it makes its own copies of a long text.
  Json* spent = nullptr;
};

// The event's value with its texts filled in: a copy, whose "text" and "raw" are `delta`'s text
// when the delta carries it (`text_elsewhere`).
Json with_text(const Json& value, const TextDelta* delta);

class PartialsTracker {
 public:
  PartialsTracker();

  // The delta of `text`, the text of `segment` delivered now, which becomes the segment's last
  // text. `place` is where `text` lies in `answer`, when it does.
  TextDelta delta(std::string_view answer, std::uint64_t segment, std::string_view text,
                  std::optional<AnswerSpan> place);
  // The text at `place`, or `text`, becomes the segment's last text, delivered to nobody.
  void remember(std::uint64_t segment, AnswerSpan place);
  void remember(std::uint64_t segment, std::string_view text);
  void clear();

 private:
  struct Told {
    std::optional<AnswerSpan> place;
    std::size_t size = 0;
    json::Digest digest;
    bool heard = false;
  };
  // How much of `text` the segment's last text covers: its length when `text` begins with it.
  static std::size_t covered(std::string_view answer, const Told& told, std::string_view text,
                             std::optional<AnswerSpan> place);

  std::unordered_map<std::uint64_t, Told> told_;
  std::uint64_t stream_ = 0;
};

}  // namespace tolvane::protocol
