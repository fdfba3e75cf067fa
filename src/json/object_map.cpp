#include "json/object_map.h"

#include "json/siphash.h"

namespace tolvane::json::detail {

// SipHash-1-3 under the process's key. Member keys come from models, peers and callers; with an
// unkeyed hash they could choose keys that all land in one slot and make reading an object
// quadratic again.
std::uint32_t object_key_hash(std::string_view key) noexcept {
  const sip::Key& k = sip::process_key();
  sip::State s = sip::State::keyed(k.k0, k.k1);
  const std::size_t whole = key.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(sip::load_le64(key.data() + at), 1);
  std::uint64_t tail = static_cast<std::uint64_t>(key.size()) << 56;
  for (std::size_t i = whole; i < key.size(); ++i) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * (i - whole));
  }
  s.absorb(tail, 1);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  const std::uint64_t hash = s.folded();
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace tolvane::json::detail
