#include "json/digest.h"

#include <bit>
#include <cstring>
#include <random>

namespace tolvane::json {
namespace {

struct Key {
  std::uint64_t k0;
  std::uint64_t k1;
};

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

const Key& process_key() {
  static const Key key = [] {
    std::random_device device;
    const auto draw = [&] {
      return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
    };
    return Key{draw(), draw()};
  }();
  return key;
}

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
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

}  // namespace

TextDigest::TextDigest() : TextDigest(process_key().k0, process_key().k1) {}

TextDigest::TextDigest(const std::array<std::uint8_t, 16>& key)
    : TextDigest(little_endian(key.data()), little_endian(key.data() + 8)) {}

// The 128-bit output's variant marks v1 at the start.
TextDigest::TextDigest(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL ^ 0xee),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void TextDigest::absorb(std::uint64_t word) {
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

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
  for (; at + 8 <= text.size(); at += 8) absorb(little_endian(bytes + at));
  for (; at < text.size(); ++at) {
    pending_ |= static_cast<std::uint64_t>(bytes[at]) << (8 * pending_count_++);
  }
}

Digest TextDigest::finish() {
  absorb(pending_ | (length_ << 56));
  v2_ ^= 0xee;
  for (int i = 0; i < 4; ++i) sip_round(v0_, v1_, v2_, v3_);
  Digest digest;
  digest.low = v0_ ^ v1_ ^ v2_ ^ v3_;
  v1_ ^= 0xdd;
  for (int i = 0; i < 4; ++i) sip_round(v0_, v1_, v2_, v3_);
  digest.high = v0_ ^ v1_ ^ v2_ ^ v3_;
  return digest;
}

}  // namespace tolvane::json
