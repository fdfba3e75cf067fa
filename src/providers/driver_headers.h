#pragma once
// The extra request headers a caller hands a driver as a JSON object.
#include <optional>
#include <vector>

#include "json/value.h"
#include "providers/http_headers.h"

namespace tolvane::providers {

// One header per entry of an object, in its order: the key as name, a string value as it is and
// any other value as the empty text. Anything but an object gives no header.
std::vector<http::Header> headers_from_json(const std::optional<Json>& headers);

}  // namespace tolvane::providers
