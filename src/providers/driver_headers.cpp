#include "providers/driver_headers.h"

namespace tolvane::providers {

std::vector<http::Header> headers_from_json(const std::optional<Json>& headers) {
  std::vector<http::Header> out;
  if (!headers || !headers->is_object()) return out;
  for (const auto& [name, value] : headers->items()) {
    out.push_back({name, value.is_string() ? value.get<std::string>() : std::string()});
  }
  return out;
}

}  // namespace tolvane::providers
