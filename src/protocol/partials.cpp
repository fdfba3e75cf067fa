#include "protocol/partials.h"

#include "json/number_text.h"

namespace tolvane::protocol {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "{agent}:{kind}:{segment}".
std::string tracker_key(std::string_view agent, std::string_view kind, std::uint64_t segment) {
  std::string key(agent);
  key += ':';
  key += kind;
  key += ':';
  json::append_integer_text(key, segment);
  return key;
}

}  // namespace

std::string text_delta(PartialsTracker& tracker, std::string_view agent, std::string_view kind,
                       std::uint64_t segment, std::string_view text) {
  std::string& stored = tracker.last_text[tracker_key(agent, kind, segment)];
  std::size_t cut = 0;
  if (text.starts_with(stored)) {
    cut = stored.size();
    // A stored text that ended inside a character (only possible when it was not valid UTF-8)
    // must not leave the delta starting with the rest of that character.
    while (cut > 0 && cut < text.size() && is_continuation_byte(text[cut])) --cut;
  }
  std::string delta(text.substr(cut));
  // A text that extends the stored one (nearly every report) adds only its new part.
  if (cut == stored.size()) {
    stored.append(text.substr(cut));
  } else {
    stored.assign(text);
  }
  return delta;
}

void remember_text(PartialsTracker& tracker, std::string_view agent, std::string_view kind,
                   std::uint64_t segment, std::string_view text) {
  tracker.last_text[tracker_key(agent, kind, segment)].assign(text);
}

}  // namespace tolvane::protocol
