#pragma once
// Settings of one service client.

#include <string>

namespace telmora::cloud {

struct ClientConfiguration {
    std::string region = "us-east-1";
    // scheme://host[:port] without a trailing slash; empty means the service's
    // public regional endpoint over HTTPS.
    std::string endpoint;
    long request_timeout_ms = 3000;  // longest wait without any bytes moving
    long connect_timeout_ms = 1000;
    int max_attempts = 3;            // first try included
    long retry_base_delay_ms = 100;  // backoff before retry n is random in [0, base * 2^(n-1)]
};

// The public endpoint of a service in a region, e.g. https://s3.us-east-1.amazonaws.com.
std::string default_endpoint(const std::string& service_host_prefix, const std::string& region);

}  // namespace telmora::cloud
