#include "providers/http_trust.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tolvane::providers::http {

std::optional<std::string> choose_ca_bundle(std::optional<std::string_view> ssl_cert_file,
                                            std::span<const std::string_view> paths,
                                            const std::function<bool(std::string_view)>& exists) {
  if (ssl_cert_file && !ssl_cert_file->empty()) return std::string(*ssl_cert_file);
  for (std::string_view path : paths) {
    if (exists(path)) return std::string(path);
  }
  return std::nullopt;
}

const std::optional<std::string>& ca_bundle() {
  // Never destroyed: a thread may still be setting up a transfer while the process exits.
  static const auto* chosen = new std::optional<std::string>([] {
    const char* variable = std::getenv("SSL_CERT_FILE");
    return choose_ca_bundle(
        variable ? std::optional<std::string_view>(variable) : std::nullopt, kCaBundlePaths,
        [](std::string_view path) {
          std::error_code error;
          return std::filesystem::is_regular_file(std::filesystem::path(path), error);
        });
  }());
  return *chosen;
}

}  // namespace tolvane::providers::http
