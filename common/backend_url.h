#pragma once
// Address of a collection folder published by an HTTP(S) server: scheme and host,
// with the port only when it is not the scheme's default. No path or trailing
// slash is added, so the listing page is the server's answer for exactly this address.

#include <cstdint>
#include <string>

namespace telmora {

std::string backend_url(bool tls, const std::string& host, std::int32_t port);

// The port as typed in a form: an empty text also means the default port, and
// only the exact texts "443" (with TLS) and "80" (without) are left out.
std::string backend_url(bool tls, const std::string& host, const std::string& port_text);

}  // namespace telmora
