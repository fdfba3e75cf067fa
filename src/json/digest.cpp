/*
 * Computes keyed 128-bit digests: TextDigest packs streamed bytes into 64-bit little-endian words
 * and feeds them to a keyed sip::State, and value_digest walks a Json value, encoding each node as
 * a kind tag plus fixed-width words and folding child digests into its parent's text. Objects sum
 * per-member digests so member order does not matter, and nesting past kDigestDepth collapses to
 * one tag. Each TextDigest takes add calls and then one finish.
 */
#include "json/digest.h"

#include <bit>
#include <cstring>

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
  // A partial word left by an earlier call is filled first, so pieces split anywhere give the
  // digest of the whole text: add("abc") then add("defghijk") absorbs "abcdefgh" and keeps "ijk"
  // pending.
  while (pending_count_ != 0 && at < text.size()) {
    pending_ |= static_cast<std::uint64_t>(bytes[at++]) << (8 * pending_count_);
    if (++pending_count_ == 8) {
      absorb(pending_);
      pending_ = 0;
      pending_count_ = 0;
    }
  }
  for (; at + 8 <= text.size(); at += 8) absorb(sip::load_le64(bytes + at));
  // Fewer than eight bytes remain here, so pending never fills up before the next call or finish.
  for (; at < text.size(); ++at) {
    pending_ |= static_cast<std::uint64_t>(bytes[at]) << (8 * pending_count_++);
  }
}

Digest TextDigest::finish() {
  // The final word holds the up to seven pending bytes in its low bytes and the length's low byte
  // on top; 11 bytes give top byte 11.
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

namespace {

// Deeper than this, a value is known by its kind alone. Model output is read to 128 levels.
constexpr std::size_t kDigestDepth = 256;

enum Tag : std::uint8_t {
  kNull = 1,
  kFalse,
  kTrue,
  kNonNegative,  // an integer >= 0, signed or unsigned
  kNegative,
  kFloat,
  kString,
  kBinary,
  kArray,
  kObject,
  kDeep,
  kOther,
};

void add_word(TextDigest& digest, std::uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, sizeof word);
  digest.add(std::string_view(bytes, sizeof bytes));
}

void add_tag(TextDigest& digest, Tag tag) {
  const char byte = static_cast<char>(tag);
  digest.add(std::string_view(&byte, 1));
}

void add_digest(TextDigest& digest, const Digest& part) {
  add_word(digest, part.low);
  add_word(digest, part.high);
}

Digest digest_at(const Json& value, std::size_t depth) {
  TextDigest digest;
  // Each nesting level takes its own stack frame, so this cutoff bounds the recursion to
  // kDigestDepth levels.
  if (depth >= kDigestDepth) {
    add_tag(digest, kDeep);
    return digest.finish();
  }
  switch (value.type()) {
    case Json::value_t::null:
      add_tag(digest, kNull);
      break;
    case Json::value_t::boolean:
      add_tag(digest, value.get<bool>() ? kTrue : kFalse);
      break;
    case Json::value_t::number_unsigned:
      add_tag(digest, kNonNegative);
      add_word(digest, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      // Unsigned 5 and signed 5 both give tag kNonNegative and word 5, matching json::equal.
      add_tag(digest, number >= 0 ? kNonNegative : kNegative);
      add_word(digest, static_cast<std::uint64_t>(number));
      break;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      add_tag(digest, kFloat);
      // -0.0 == 0.0 holds, so both hash the bits of +0.0.
      add_word(digest, std::bit_cast<std::uint64_t>(number == 0.0 ? 0.0 : number));
      break;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      add_tag(digest, kString);
      // The length prefix keeps a string's bytes from running into whatever its parent adds next.
      add_word(digest, text.size());
      digest.add(text);
      break;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      add_tag(digest, kBinary);
      add_word(digest, bytes.size());
      digest.add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // Adding one keeps no subtype (0) apart from subtype 0 (1).
      add_word(digest, bytes.has_subtype() ? bytes.subtype() + 1 : 0);
      break;
    }
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      add_tag(digest, kArray);
      add_word(digest, items.size());
      for (const Json& item : items) add_digest(digest, digest_at(item, depth + 1));
      break;
    }
    case Json::value_t::object: {
      // The members' digests are summed: the sum is the same in any order.
      const auto& members = value.get_ref<const Json::object_t&>();
      Digest sum;
      // Each pair digest covers key length, key and member digest, so swapping values between keys
      // changes the sum; both halves add modulo 2^64.
      for (const auto& [key, member] : members) {
        TextDigest pair;
        add_word(pair, key.size());
        pair.add(key);
        add_digest(pair, digest_at(member, depth + 1));
        const Digest one = pair.finish();
        sum.low += one.low;
        sum.high += one.high;
      }
      add_tag(digest, kObject);
      add_word(digest, members.size());
      add_digest(digest, sum);
      break;
    }
    default:
      add_tag(digest, kOther);
      break;
  }
  return digest.finish();
}

}  // namespace

Digest value_digest(const Json& value) { return digest_at(value, 0); }

}  // namespace tolvane::json
