#include "providers/http_text.h"

#include <algorithm>

#include "text/utf8.h"

namespace tolvane::providers::http {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The labels that name windows-1252 in the WHATWG encoding list.
constexpr std::string_view kWindows1252Labels[] = {
    "ansi_x3.4-1968", "ascii",      "cp1252",   "cp819",    "csisolatin1",
    "ibm819",         "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591",
    "iso_8859-1",     "iso_8859-1:1987", "l1",  "latin1",   "us-ascii",
    "windows-1252",   "x-cp1252",
};

// windows-1252 differs from Latin-1 in 0x80..0x9F only.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows_1252(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    char32_t cp = byte;
    if (byte >= 0x80 && byte <= 0x9F) cp = kWindows1252High[byte - 0x80];
    text::append_utf8(out, cp);
  }
  return out;
}

bool is_windows_1252(std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  return std::ranges::find(kWindows1252Labels, charset) != std::end(kWindows1252Labels);
}

// `bytes` without a last character whose sequence was cut short by the end. Invalid bytes before
// it are kept: they become U+FFFD as anywhere else.
std::string_view without_split_character(std::string_view bytes) {
  // A character is at most four bytes: its lead byte is among the last three when it is split.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t pos = bytes.size() - back;
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte
    // A lead byte whose sequence is valid as far as it goes, and goes to the end, was split.
    const text::DecodedCodePoint decoded = text::decode_utf8(bytes, pos);
    const bool lead_of_many = lead >= 0xC2 && lead <= 0xF4;
    if (lead_of_many && !decoded.valid && pos + decoded.length == bytes.size()) {
      return bytes.substr(0, pos);
    }
    break;
  }
  return bytes;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    pos = content_type.find(';');
    std::string_view param = trim_blanks(content_type.substr(0, pos));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim_blanks(param.substr(0, eq)));
    std::ranges::transform(name, name.begin(), ascii_lower);
    if (name != "charset") continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string out(value);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
  }
  return {};
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (is_windows_1252(content_type)) return decode_windows_1252(body);
  return text::to_valid_utf8(body);
}

std::string decode_body_start(std::string_view start, std::string_view content_type) {
  // Each windows-1252 byte is a character of its own: no cut can split one.
  if (is_windows_1252(content_type)) return decode_windows_1252(start);
  return text::to_valid_utf8(without_split_character(start));
}

}  // namespace tolvane::providers::http
