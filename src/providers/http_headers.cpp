#include "providers/http_headers.h"

#include <algorithm>

namespace tolvane::providers::http {
namespace {

bool is_framing_byte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool is_token_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::expected<void, std::string> validate_header(const Header& header, std::size_t position) {
  const std::string where = "header " + std::to_string(position);
  if (header.name.empty()) return std::unexpected(where + " has an empty name");
  if (std::ranges::any_of(header.name, is_framing_byte)) {
    return std::unexpected(where + " has a name containing CR, LF or NUL");
  }
  if (!std::ranges::all_of(header.name, is_token_byte)) {
    return std::unexpected(where + " has a name with a character HTTP does not allow in names");
  }
  if (std::ranges::any_of(header.value, is_framing_byte)) {
    return std::unexpected(where + " (" + header.name + ") has a value containing CR, LF or NUL");
  }
  return {};
}

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool has_header_named(std::span<const Header> headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const Header& h) { return same_header_name(h.name, name); });
}

}  // namespace tolvane::providers::http
