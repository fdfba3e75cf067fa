#include "text/unicode_properties.h"

#include <algorithm>
#include <span>

#include "text/unicode_tables.h"

namespace tolvane::text {
namespace {

bool in_ranges(std::span<const tables::CodePointRange> ranges, char32_t cp) {
  // The first range that ends at or after cp is the only one that can hold it.
  const auto it =
      std::lower_bound(ranges.begin(), ranges.end(), cp,
                       [](const tables::CodePointRange& r, char32_t c) { return r.last < c; });
  return it != ranges.end() && it->first <= cp;
}

}  // namespace

bool is_cased(char32_t cp) { return in_ranges(tables::kCased, cp); }

bool is_case_ignorable(char32_t cp) { return in_ranges(tables::kCaseIgnorable, cp); }

bool is_grapheme_extend(char32_t cp) { return in_ranges(tables::kGraphemeExtend, cp); }

bool is_printable(char32_t cp) {
  // Printable ASCII is by far the common case; answer it without a search.
  if (cp >= 0x20 && cp < 0x7F) return true;
  return !in_ranges(tables::kNotPrintable, cp);
}

}  // namespace tolvane::text
