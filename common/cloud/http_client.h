#pragma once
// Sends one HTTP request with libcurl. Certificates and host names are always
// verified for https; only http and https are spoken; redirects are not followed.
// Nothing here logs: callers decide what to report, and bodies never reach a log.

#include <atomic>

#include "common/cloud/cloud_error.h"
#include "common/cloud/http_request.h"

namespace telmora::cloud {

struct HttpTimeouts {
    long connect_ms = 1000;
    long idle_ms = 3000;  // longest time without any byte sent or received
};

// One exchange. A transport failure (no connection, time-out, cancel) is an error
// with http_status 0; any HTTP status, 4xx and 5xx included, is a response.
// When cancel is given and becomes true, the transfer is aborted soon after.
Outcome<HttpResponse> send_http(const HttpRequest& request, const HttpTimeouts& timeouts,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace telmora::cloud
