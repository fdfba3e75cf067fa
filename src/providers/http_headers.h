#pragma once
// Request headers as the caller gives them: in order, duplicates and empty values allowed. A
// header that could break the request framing is refused before anything is sent.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::providers::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Checks one header; `position` (from 1) names it in the error, which never quotes a value.
// The name must be a non-empty HTTP token; neither name nor value may hold CR, LF or NUL.
std::expected<void, std::string> validate_header(const Header& header, std::size_t position);

// Whether two header names are the same (names are case-insensitive).
bool same_header_name(std::string_view a, std::string_view b);

// Whether `headers` hold one named `name`, in any case: a server reads "X-Goog-Api-Key" and
// "x-goog-api-key" as the same header.
bool has_header_named(std::span<const Header> headers, std::string_view name);

}  // namespace tolvane::providers::http
