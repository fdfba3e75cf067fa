#pragma once
// The JSON text of a partial event as the Python listener receives it: the event's compact text,
// a response text with its "delta" as the last member. A streamed response text comes again and
// again, each time its whole text so far, in "text" and again in "raw": the writer keeps the
// escaped text of the last one and, told by the delta that the new text extends it, escapes only
// what was added, once for both members.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.h"
#include "protocol/partials.h"

namespace tolvane::python {

class PartialPayloadWriter {
 public:
  // The compact text of `value`, with `delta`'s text as its last member "delta" when `delta` is
  // given (`value` is then an object without one). It stays in the writer until the next call.
  const std::string& write(const Json& value, const protocol::TextDelta* delta);

 private:
  // The escaped text (no quotes) of `text`, a response text with `delta`.
  const std::string& escaped_text(std::string_view text, const protocol::TextDelta& delta);

  std::string out_;
  // The last response text escaped: which tracker's texts, which segment, its size.
  struct Kept {
    std::uint64_t stream = 0;
    std::uint64_t segment = 0;
    std::size_t size = 0;
    std::string escaped;
  };
  Kept kept_;
};

}  // namespace tolvane::python
