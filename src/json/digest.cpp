#include "json/digest.h"

#include "json/siphash.h"

namespace tolvane::json {

TextDigest::TextDigest() : TextDigest(sip::process_key().k0, sip::process_key().k1) {}

TextDigest::TextDigest(const std::array<std::uint8_t, 16>& key)
    : TextDigest(sip::load_le64(key.data()), sip::load_le64(key.data() + 8)) {}

// The 128-bit output's variant marks v1 at the start.
TextDigest::TextDigest(std::uint64_t k0, std::uint64_t k1)
    : state_(sip::State::keyed(k0, k1)) {
  state_.v1 ^= 0xee;
}

void TextDigest::absorb(std::uint64_t word) { state_.absorb(word, 2); }

void TextDigest::add(std::string_view text) {
  length_ += text.size();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (pending_count_ != 0 && at < text.size()) {
    pending_ |= static_cast<std::uint64_t>(bytes[at++]) << (8 * pending_count_);
    if (++pending_count_ == 8) {
      absorb(pending_);
      pending_ = 0;
      pending_count_ = 0;
    }
  }
  for (; at + 8 <= text.size(); at += 8) absorb(sip::load_le64(bytes + at));
  for (; at < text.size(); ++at) {
    pending_ |= static_cast<std::uint64_t>(bytes[at]) << (8 * pending_count_++);
  }
}

Digest TextDigest::finish() {
  absorb(pending_ | (length_ << 56));
  state_.v2 ^= 0xee;
  for (int i = 0; i < 4; ++i) state_.round();
  Digest digest;
  digest.low = state_.folded();
  state_.v1 ^= 0xdd;
  for (int i = 0; i < 4; ++i) state_.round();
  digest.high = state_.folded();
  return digest;
}

}  // namespace tolvane::json
