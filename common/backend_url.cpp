/*
 * Both overloads join scheme and host and append the port only when it differs from the scheme's
 * default.
 */
#include "common/backend_url.h"

#include <fmt/format.h>

namespace telmora {

std::string backend_url(bool tls, const std::string& host, std::int32_t port) {
    const char* scheme = tls ? "https" : "http";
    const std::int32_t default_port = tls ? 443 : 80;
    if (port == default_port) return fmt::format("{}://{}", scheme, host);
    return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string backend_url(bool tls, const std::string& host, const std::string& port_text) {
    const char* scheme = tls ? "https" : "http";
    // Compared as text, not as a number: with TLS "0443" differs from "443" and stays in the
    // result.
    if (port_text.empty() || port_text == (tls ? "443" : "80")) return fmt::format("{}://{}", scheme, host);
    return fmt::format("{}://{}:{}", scheme, host, port_text);
}

}  // namespace telmora
