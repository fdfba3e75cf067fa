#include "protocol/partials.h"

#include <atomic>

#include "text/utf8.h"

namespace tolvane::protocol {
namespace {

json::Digest digest_of(std::string_view text) {
  json::TextDigest digest;
  digest.add(text);
  return digest.finish();
}

std::uint64_t next_stream() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::size_t PartialsTracker::covered(std::string_view answer, const Told& told,
                                     std::string_view text, std::optional<AnswerSpan> place) {
  if (told.place) {
    const AnswerSpan last = *told.place;
    if (place && place->begin == last.begin && last.end <= place->end) return last.end - last.begin;
    const std::string_view stored = answer.substr(last.begin, last.end - last.begin);
    return text.starts_with(stored) ? stored.size() : 0;
  }
  if (told.size > text.size() || digest_of(text.substr(0, told.size)) != told.digest) return 0;
  return told.size;
}

PartialsTracker::PartialsTracker() : stream_(next_stream()) {}

void PartialsTracker::clear() {
  told_.clear();
  stream_ = next_stream();
}

TextDelta PartialsTracker::delta(std::string_view answer, std::uint64_t segment,
                                 std::string_view text, std::optional<AnswerSpan> place) {
  const auto [found, first] = told_.try_emplace(segment);
  Told& told = found->second;
  const std::size_t last_size = told.place ? told.place->end - told.place->begin : told.size;
  std::size_t cut = first ? 0 : covered(answer, told, text, place);
  // A last text that ended inside a character (only possible when it was not valid UTF-8) must
  // not leave the delta starting with the rest of that character.
  cut = text::utf8_prefix(text, cut).size();
  TextDelta delta{text.substr(cut), segment, stream_, !first && told.heard && cut == last_size,
                  false};
  if (place) {
    told.place = place;
  } else {
    told.place.reset();
    told.size = text.size();
    told.digest = digest_of(text);
  }
  told.heard = true;
  return delta;
}

Json with_text(const Json& value, const TextDelta* delta) {
  Json whole = value;
  if (delta != nullptr && delta->text_elsewhere && whole.is_object()) {
    whole["text"] = std::string(delta->text);
    whole["raw"] = std::string(delta->text);
  }
  return whole;
}

void PartialsTracker::remember(std::uint64_t segment, AnswerSpan place) {
  Told& told = told_[segment];
  told.place = place;
  told.heard = false;
}

void PartialsTracker::remember(std::uint64_t segment, std::string_view text) {
  Told& told = told_[segment];
  told.place.reset();
  told.size = text.size();
  told.digest = digest_of(text);
  told.heard = false;
}

}  // namespace tolvane::protocol
