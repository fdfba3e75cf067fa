#pragma once
// Which certificate bundle HTTPS requests trust. The libcurl a binary wheel bundles carries the
// bundle path of the system it was built on (Debian's), which other systems keep elsewhere:
// SSL_CERT_FILE, when set, names the bundle; otherwise the first of the usual places that exists
// is used, and when none does libcurl keeps its own default.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::providers::http {

// The usual bundle files: Debian and Ubuntu, RHEL and Fedora, SUSE, Alpine.
inline constexpr std::string_view kCaBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The bundle to trust: `ssl_cert_file` when given and not empty, else the first of `paths` for
// which `exists` holds, else none.
std::optional<std::string> choose_ca_bundle(std::optional<std::string_view> ssl_cert_file,
                                            std::span<const std::string_view> paths,
                                            const std::function<bool(std::string_view)>& exists);

// The bundle this process trusts, chosen at the first request from the environment and the file
// system.
const std::optional<std::string>& ca_bundle();

}  // namespace tolvane::providers::http
