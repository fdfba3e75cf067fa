#pragma once
// The JSON text of a partial event as the Python listener receives it: the event's compact text,
// a response text with its "delta" as the last member. A streamed response text comes again and
// again, each time its whole text so far, in "text" and again in "raw" (and in "delta" when it
// is all new): the writer keeps the escaped text of the last one and, told by the delta that
// the new text extends it, escapes only what was added. The payload is written as a frame and
// the places where the escaped text goes, so that its long texts are copied only once, into the
// listener's string. Other events are written by the JSON writer's growing form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "protocol/partials.h"

namespace tolvane::python {

class PartialPayloadWriter {
 public:
  PartialPayloadWriter() = default;
  PartialPayloadWriter(const PartialPayloadWriter&) = delete;
  PartialPayloadWriter& operator=(const PartialPayloadWriter&) = delete;

  // Writes the compact text of `value`, with `delta`'s text as its last member "delta" when
  // `delta` is given (`value` is then an object without one). It stays in the writer until the
  // next call: `frame()` with `escaped()` inserted at each of `inserts()`, in order.
  void write(const Json& value, const protocol::TextDelta* delta);

  const std::string& frame() const { return *frame_; }
  const std::string& escaped() const { return kept_.escaped; }
  const std::vector<std::size_t>& inserts() const { return inserts_; }
  // The payload as one text.
  std::string text() const;

  // Whether the last `write` escaped its response text by appending what was added to the
  // escaped text kept from the one before.
  bool extended() const { return extended_; }
  // Lets go of the kept escaped text, for a caller that keeps it in a form of its own (the
  // listener's string): a later `write` that extends it leaves in `escaped()` only what it
  // appended, and `text()` is then not the whole payload.
  void release_escaped() { std::string().swap(kept_.escaped); }
  // Forgets the kept escaped text: the next response text is escaped whole.
  void forget_escaped() { kept_ = Kept{}; }

 private:
  // Updates `kept_` to the escaped text (no quotes) of `text`, a response text with `delta`.
  void escape_text(std::string_view text, const protocol::TextDelta& delta);
  // A string literal of the escaped text: its quotes in the frame, its text inserted.
  void insert_escaped();

  std::string out_;
  // Any other event comes again and again too, its long texts lengthened (a call's body): the
  // JSON writer's growing form escapes only what they gained.
  json::GrowingWriter others_;
  const std::string* frame_ = &out_;
  std::vector<std::size_t> inserts_;
  // The last response text escaped: which tracker's texts, which segment, its size.
  struct Kept {
    std::uint64_t stream = 0;
    std::uint64_t segment = 0;
    std::size_t size = 0;
    std::string escaped;
  };
  Kept kept_;
  bool extended_ = false;
};

}  // namespace tolvane::python
