#pragma once
// What a streamed response segment gained since its previous report. The orchestrator reports
// a segment again and again with its whole text so far; the partial handler in Python also
// receives the new part.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::protocol {

// The last text reported for each segment, keyed "{agent}:{kind}:{segment}".
struct PartialsTracker {
  std::unordered_map<std::string, std::string> last_text;
};

// The text added since the last report of the same segment: the rest of `text` after the
// stored text when `text` extends it, otherwise (first report, or a text that was rewritten,
// shortened or replaced) the whole of `text`. `text` becomes the stored text.
std::string text_delta(PartialsTracker& tracker, std::string_view agent, std::string_view kind,
                       std::uint64_t segment, std::string_view text);

// Stores `text` as the last text reported for the segment, as `text_delta` would.
void remember_text(PartialsTracker& tracker, std::string_view agent, std::string_view kind,
                   std::uint64_t segment, std::string_view text);

}  // namespace tolvane::protocol
