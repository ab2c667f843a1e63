#pragma once
// Fetches the files of one published collection folder: whole files (status 200)
// and byte ranges (status 206 with the matching Content-Range and exactly the
// asked number of bytes). Every request has a connect time-out, gives up after the
// time-out without progress and when the whole exchange outlasts the time-out (a peer
// trickling bytes is never idle), stops soon after the stop flag is set, and shares
// one connection pool, so tile reads reuse connections and TLS sessions.
// https always verifies the server, with the given CA file when there is one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cloud/http_client.h"

namespace telmora {

struct FetchResult {
    bool ok = false;
    std::string body;   // the file or range; empty unless ok
    std::string error;  // why not, for the log and the listing's error text
    bool too_large = false;
};

class HttpFileFetcher {
public:
    // `base_url` is scheme://host[:port]; `stop` must outlive the fetcher.
    HttpFileFetcher(std::string base_url, std::string ca_file, std::int32_t timeout_ms,
                    const std::atomic<bool>* stop);

    // GET base + "/" + name (the listing page for an empty name); a body longer than
    // `max_bytes`, or announced so by its Content-Length, is not read to its end.
    FetchResult fetch_file(const std::string& name, std::size_t max_bytes) const;
    // Bytes start .. start + size - 1 of base + "/" + name.
    FetchResult fetch_range(const std::string& name, std::uint64_t start, std::uint64_t size) const;

    const std::string& base_url() const { return base_url_; }

private:
    cloud::HttpRequest request(const std::string& name) const;
    cloud::HttpTransferOptions options(std::size_t max_bytes) const;

    std::string base_url_;
    std::string ca_file_;
    cloud::HttpTimeouts timeouts_;
    const std::atomic<bool>* stop_;
    std::shared_ptr<cloud::HttpConnectionPool> pool_;
};

}  // namespace telmora
