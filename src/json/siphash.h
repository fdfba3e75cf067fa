#pragma once
// SipHash's state and rounds under a key drawn at random once per process. Both keyed hashes of
// the JSON layer use it: the object map's hash of member keys (SipHash-1-3) and the digest of
// long texts (SipHash-2-4 with its 128-bit output).
#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvane::json::sip {

struct Key {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Drawn from the random device once per process (from the clock when there is none).
const Key& process_key() noexcept;

inline std::uint64_t load_le64(const void* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  static State keyed(std::uint64_t k0, std::uint64_t k1) noexcept {
    return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
  }

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One message word, with `rounds` compression rounds.
  void absorb(std::uint64_t word, int rounds) noexcept {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }

  std::uint64_t folded() const noexcept { return v0 ^ v1 ^ v2 ^ v3; }
};

}  // namespace tolvane::json::sip
