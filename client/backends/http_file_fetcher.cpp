/*
 * Turns a file name, with or without a byte range, into one HTTP exchange and its answer into a
 * FetchResult that holds either the body or an error text. Both fetches build their request and
 * options with the same two helpers, so address, CA file, body cap and shared pool are set in one
 * place. Transport errors go through failure(); an answer that arrives with the wrong status or
 * range is refused in the fetch itself.
 */
#include "client/backends/http_file_fetcher.h"

#include <fmt/format.h>

#include "common/cloud/http_connection_pool.h"

namespace telmora {

namespace {

// "bytes <first>-<last>/<total or *>" naming exactly first..last.
bool content_range_is(const std::string* header, std::uint64_t first, std::uint64_t last) {
    if (header == nullptr) return false;
    const std::string prefix = fmt::format("bytes {}-{}/", first, last);
    // What follows the slash is not compared, but something must be there: for 100 to 149, "bytes
    // 100-149/5000" passes and "bytes 100-149/" does not.
    return header->compare(0, prefix.size(), prefix) == 0 && header->size() > prefix.size();
}

// An aborted body over the cap counts as too large only when its status was the expected one.
FetchResult failure(const cloud::CloudError& error, const std::string& name, int expected_status) {
    FetchResult result;
    const bool over_cap = error.code == "BodyTooLarge";
    // A 404 page can be longer than the cap; calling that too large would blame the file's size
    // when the status is the real answer.
    if (over_cap && error.http_status != expected_status) {
        result.error = fmt::format("HTTP status {} for /{}", error.http_status, name);
        return result;
    }
    result.error = error.describe();
    result.too_large = over_cap;
    return result;
}

}  // namespace

HttpFileFetcher::HttpFileFetcher(std::string base_url, std::string ca_file, std::int32_t timeout_ms,
                                 const std::atomic<bool>* stop)
    : base_url_(std::move(base_url)),
      ca_file_(std::move(ca_file)),
      stop_(stop),
      pool_(std::make_shared<cloud::HttpConnectionPool>()) {
    timeouts_.connect_ms = timeout_ms;
    timeouts_.idle_ms = timeout_ms;
    timeouts_.total_ms = timeout_ms;
}

cloud::HttpRequest HttpFileFetcher::request(const std::string& name) const {
    cloud::HttpRequest request;
    request.endpoint = base_url_;
    request.path = "/" + name;
    return request;
}

cloud::HttpTransferOptions HttpFileFetcher::options(std::size_t max_bytes) const {
    cloud::HttpTransferOptions options;
    options.ca_file = ca_file_;
    options.max_body = max_bytes;
    options.pool = pool_;
    return options;
}

FetchResult HttpFileFetcher::fetch_file(const std::string& name, std::size_t max_bytes) const {
    FetchResult result;
    auto outcome = cloud::send_http(request(name), timeouts_, stop_, options(max_bytes));
    if (!outcome.ok()) return failure(outcome.error(), name, 200);
    cloud::HttpResponse& response = outcome.value();
    if (response.status != 200) {
        result.error = fmt::format("HTTP status {} for /{}", response.status, name);
        return result;
    }
    result.ok = true;
    result.body = std::move(response.body);
    return result;
}

FetchResult HttpFileFetcher::fetch_range(const std::string& name, std::uint64_t start, std::uint64_t size) const {
    FetchResult result;
    if (size == 0) {
        result.error = fmt::format("Empty byte range of /{}", name);
        return result;
    }
    // HTTP ranges include both ends, so start 100 and size 50 ask for bytes=100-149. Size 0 has no
    // such form and is refused above.
    const std::uint64_t last = start + size - 1;
    cloud::HttpRequest ranged = request(name);
    ranged.set_header("range", fmt::format("bytes={}-{}", start, last));
    // With the cap at the asked size, a server that ignores the range and sends a longer whole
    // file is cut off, and failure() then reports its status 200.
    auto outcome = cloud::send_http(ranged, timeouts_, stop_, options(size));
    if (!outcome.ok()) return failure(outcome.error(), name, 206);
    cloud::HttpResponse& response = outcome.value();
    if (response.status != 206) {
        result.error = fmt::format("HTTP status {} for /{}", response.status, name);
        return result;
    }
    // Both tests are needed: a matching header can come with a short body, and a body of the right
    // length can come from another offset.
    if (!content_range_is(response.header("content-range"), start, last) || response.body.size() != size) {
        result.error = fmt::format("Range {}-{} of /{} answered with {} bytes", start, last, name,
                                   response.body.size());
        return result;
    }
    result.ok = true;
    result.body = std::move(response.body);
    return result;
}

}  // namespace telmora
