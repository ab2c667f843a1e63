#pragma once
// Sends one HTTP request with libcurl. Certificates and host names are always
// verified for https; only http and https are spoken; redirects are not followed.
// Nothing here logs: callers decide what to report, and bodies never reach a log.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/cloud/cloud_error.h"
#include "common/cloud/http_request.h"

namespace telmora::cloud {

struct HttpTimeouts {
    long connect_ms = 1000;
    long idle_ms = 3000;  // longest time without any byte sent or received
    long total_ms = 0;    // longest time for the whole exchange, connect to last byte; 0: no limit
};

class HttpConnectionPool;

// What a caller may add to one exchange.
struct HttpTransferOptions {
    std::string ca_file;       // https: CA certificates to verify the server with; empty: the system's
    // A longer body, or a Content-Length announcing one, aborts the transfer ("BodyTooLarge"); 0: no cap.
    std::size_t max_body = 0;
    std::shared_ptr<HttpConnectionPool> pool;  // keeps connections and TLS sessions between requests
};

// libcurl's global set-up, done once per process before the first handle.
void init_curl_once();

// One exchange. A transport failure (no connection, time-out, cancel) is an error
// with http_status 0; any HTTP status, 4xx and 5xx included, is a response.
// When cancel is given and becomes true, the transfer is aborted soon after.
Outcome<HttpResponse> send_http(const HttpRequest& request, const HttpTimeouts& timeouts,
                                const std::atomic<bool>* cancel = nullptr, const HttpTransferOptions& options = {});

}  // namespace telmora::cloud
