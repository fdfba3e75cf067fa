#include "json/siphash.h"

#include <chrono>
#include <random>

namespace tolvane::json::sip {
namespace {

Key draw_key() noexcept {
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

}  // namespace

const Key& process_key() noexcept {
  static const Key key = draw_key();
  return key;
}

}  // namespace tolvane::json::sip
