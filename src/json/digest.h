#pragma once
// A keyed 128-bit digest of a text fed in pieces (SipHash-2-4 with its 128-bit output), for
// telling texts apart without keeping them: a text of many megabytes is remembered in 16 bytes.
// The key is drawn at random once per process, so no text can be made to collide with another
// on purpose; by chance two texts collide with probability 2^-128.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "json/siphash.h"
#include "json/value.h"

namespace tolvane::json {

struct Digest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  bool operator==(const Digest&) const = default;
};

class TextDigest {
 public:
  // With the process's key.
  TextDigest();
  // With the given key (16 bytes, the first 8 little-endian as the first half).
  explicit TextDigest(const std::array<std::uint8_t, 16>& key);

  void add(std::string_view text);
  // The digest of everything added; adding more afterwards is not allowed.
  Digest finish();

 private:
  TextDigest(std::uint64_t k0, std::uint64_t k1);
  void absorb(std::uint64_t word);

  sip::State state_;
  std::uint64_t pending_ = 0;  // bytes not yet absorbed, little-endian
  std::size_t pending_count_ = 0;
  std::uint64_t length_ = 0;
};

// A digest of a JSON value that values equal by `json::equal` share: integers by value whatever
// their signedness, 0.0 and -0.0 alike, object members whatever their order. Two values that
// differ share one by chance only, so among many values the digest finds the equal of a value
// without comparing it with all of them; a match is then confirmed with `json::equal`. Linear in
// the value; nesting below a few hundred levels counts by its kind alone (equal values still
// share their digest), so no input can exhaust the stack.
Digest value_digest(const Json& value);

}  // namespace tolvane::json

template <>
struct std::hash<tolvane::json::Digest> {
  std::size_t operator()(const tolvane::json::Digest& digest) const noexcept {
    return static_cast<std::size_t>(digest.low);
  }
};
