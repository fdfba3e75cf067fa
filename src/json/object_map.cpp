#include "json/object_map.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>

namespace tolvane::json::detail {
namespace {

// SipHash-1-3 under a key drawn once per process. Member keys come from models, peers and
// callers; with an unkeyed hash they could choose keys that all land in one slot and make
// reading an object quadratic again.
struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

SipKey draw_key() noexcept {
  std::uint64_t k0 = 0x736f6d6570736575ULL;
  std::uint64_t k1 = 0x646f72616e646f6dULL;
  try {
    std::random_device device;
    k0 ^= (std::uint64_t{device()} << 32) | device();
    k1 ^= (std::uint64_t{device()} << 32) | device();
  } catch (...) {
    // Without a random device the clock still keeps the key from being known in advance.
    k0 ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k1 ^= reinterpret_cast<std::uintptr_t>(&k0);
  }
  return {k0, k1};
}

const SipKey& process_key() noexcept {
  static const SipKey key = draw_key();
  return key;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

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
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t load_le64(const char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

}  // namespace

std::uint32_t object_key_hash(std::string_view key) noexcept {
  const SipKey& k = process_key();
  SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL,
             k.k0 ^ 0x6c7967656e657261ULL, k.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = key.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le64(key.data() + at));
  std::uint64_t tail = static_cast<std::uint64_t>(key.size()) << 56;
  for (std::size_t i = whole; i < key.size(); ++i) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * (i - whole));
  }
  s.absorb(tail);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  const std::uint64_t hash = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace tolvane::json::detail
