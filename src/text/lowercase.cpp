#include "text/lowercase.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "text/unicode_properties.h"
#include "text/unicode_tables.h"
#include "text/utf8.h"

namespace tolvane::text {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kSmallFinalSigma = 0x03C2;

void append_lowercase(std::string& out, char32_t cp) {
  const auto& runs = tables::kLowercaseRuns;
  const auto run =
      std::lower_bound(runs.begin(), runs.end(), cp,
                       [](const tables::LowercaseRun& r, char32_t c) { return r.last < c; });
  if (run != runs.end() && run->first <= cp && (cp - run->first) % run->stride == 0) {
    append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta));
    return;
  }
  const auto& expansions = tables::kLowercaseExpansions;
  const auto expansion = std::lower_bound(
      expansions.begin(), expansions.end(), cp,
      [](const tables::LowercaseExpansion& e, char32_t c) { return e.code_point < c; });
  if (expansion != expansions.end() && expansion->code_point == cp) {
    for (char32_t lower : expansion->lower) {
      if (lower != 0) append_utf8(out, lower);
    }
    return;
  }
  append_utf8(out, cp);
}

// Whether the first code point from `pos` on that is not case-ignorable is cased.
bool cased_follows(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const DecodedCodePoint d = decode_utf8(text, pos);
    if (!is_case_ignorable(d.code_point)) return is_cased(d.code_point);
    pos += d.length;
  }
  return false;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whether the last code point before the current one that is not case-ignorable is cased:
  // the look-behind half of Final_Sigma, kept as we go instead of scanning backwards.
  bool cased_precedes = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedCodePoint d = decode_utf8(text, pos);
    const char32_t cp = d.code_point;
    pos += d.length;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else if (cp == kCapitalSigma) {
      const bool word_final = cased_precedes && !cased_follows(text, pos);
      append_utf8(out, word_final ? kSmallFinalSigma : kSmallSigma);
    } else {
      append_lowercase(out, cp);
    }
    if (!is_case_ignorable(cp)) cased_precedes = is_cased(cp);
  }
  return out;
}

}  // namespace tolvane::text
