/*
 * Runs one HTTP exchange on a fresh libcurl easy handle and turns its end into a response or a
 * CloudError. send_http sets the options and blocks in curl_easy_perform, during which libcurl
 * calls on_header, on_body and on_progress with a pointer to the one Transfer on its stack. A
 * callback that wants to stop the transfer sets a flag there and returns a value that libcurl
 * takes as an abort. transport_error then reads those flags, because the CURLcode alone cannot
 * tell a cancel from a passed deadline.
 */
#include "common/cloud/http_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/cloud/http_connection_pool.h"

namespace telmora::cloud {

// Threads that arrive while the first call is still running wait in call_once, so none goes on
// with libcurl half set up.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Largest body space taken on the word of a Content-Length header alone.
constexpr std::size_t kMaxBodyReserve = std::size_t{256} << 20;

// How long after the whole-transfer deadline libcurl's own time-out ends a transfer that the
// progress callback has not ended yet.
constexpr long kLibcurlDeadlineSlackMs = 100;

// Needs no lock: the callbacks run on the thread that is inside curl_easy_perform. Only the cancel
// flag is shared with other threads, hence the atomic.
struct Transfer {
    HttpResponse response;
    const std::atomic<bool>* cancel = nullptr;
    long idle_ms = 0;
    long total_ms = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool deadline_passed = false;
    std::size_t max_body = 0;
    bool body_too_large = false;
    // No real byte count is -1, so the first progress call always counts as activity and restarts
    // the idle clock.
    curl_off_t last_total = -1;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool cancelled = false;
    bool idle_timeout = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The stored body never exceeds a non-zero max_body, so the subtraction cannot wrap. With a
    // cap of 10 and 7 bytes held, a chunk of 3 fits, while a chunk of 4 aborts without being
    // stored.
    if (transfer->max_body != 0 && size * count > transfer->max_body - transfer->response.body.size()) {
        transfer->body_too_large = true;
        return 0;  // aborts the transfer
    }
    transfer->response.body.append(data, size * count);
    return size * count;
}

// libcurl hands over one complete header line per call, the status line and the closing blank line
// included. Returning any count other than the one received aborts the transfer, so ignored lines
// must still report their full size.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();  // a new response (e.g. after 100 Continue)
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    // For "Content-Length: 42\r\n" the text after the colon is " 42\r\n"; first is 1 and last is
    // 2, which leaves "42". A value of blanks alone becomes empty.
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    if (name == "content-length") {
        // Text that is not a number gives 0, which neither refuses nor reserves anything; a number
        // too large for the type saturates and so exceeds the cap when one is set.
        const unsigned long long length = std::strtoull(value.c_str(), nullptr, 10);
        // Refused before the first body byte arrives.
        if (transfer->max_body != 0 && length > transfer->max_body) {
            transfer->body_too_large = true;
            return 0;  // aborts the transfer
        }
        // One allocation for the whole body instead of regrowing it chunk by chunk.
        const std::size_t limit = transfer->max_body != 0 ? transfer->max_body : kMaxBodyReserve;
        // A length over 256 MiB is still accepted when the cap allows it, but the body then grows
        // as data arrives instead of being allocated up front.
        if (length > 0 && length <= limit && length <= kMaxBodyReserve) transfer->response.body.reserve(length);
    }
    transfer->response.headers.emplace_back(std::move(name), std::move(value));
    return size * count;
}

// libcurl calls this while data moves and roughly once a second when nothing does, so a cancel or
// time-out is noticed with that delay. Cancel is tested first and therefore wins over a deadline
// that passed at the same moment.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->cancel && transfer->cancel->load()) {
        transfer->cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    // A peer that trickles a byte now and then never looks idle.
    if (transfer->total_ms > 0 && now - transfer->started > std::chrono::milliseconds(transfer->total_ms)) {
        transfer->deadline_passed = true;
        return 1;
    }
    // Both directions are added up, so a long upload counts as activity although no response byte
    // has arrived yet.
    const curl_off_t total = dlnow + ulnow;
    if (total != transfer->last_total) {
        transfer->last_total = total;
        transfer->last_activity = now;
    } else if (now - transfer->last_activity > std::chrono::milliseconds(transfer->idle_ms)) {
        transfer->idle_timeout = true;
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The flags are tested before the code, since an abort by a callback reaches here only as a
// general write or callback error. Their order decides which name the error gets.
CloudError transport_error(CURLcode code, const Transfer& transfer) {
    CloudError error;
    if (transfer.cancelled) {
        error.code = "Cancelled";
        error.message = "request cancelled";
        return error;
    }
    if (transfer.body_too_large) {
        error.code = "BodyTooLarge";
        error.message = fmt::format("response body longer than {} bytes", transfer.max_body);
        return error;
    }
    // libcurl reports a connect time-out with the same code as a whole-transfer one, so the
    // elapsed time tells them apart. With total_ms 5000 and connect_ms 1000, a connect that gives
    // up after 1000 ms falls through to the next branch.
    if (transfer.deadline_passed ||
        (code == CURLE_OPERATION_TIMEDOUT && transfer.total_ms > 0 &&
         std::chrono::steady_clock::now() - transfer.started >= std::chrono::milliseconds(transfer.total_ms))) {
        error.code = "Timeout";
        error.message = fmt::format("transfer not finished within {} ms", transfer.total_ms);
        error.retryable = true;
        return error;
    }
    if (transfer.idle_timeout || code == CURLE_OPERATION_TIMEDOUT) {
        error.code = "Timeout";
        error.message = "no data within the request time-out";
        error.retryable = true;
        return error;
    }
    error.code = "Transport";
    error.message = curl_easy_strerror(code);
    // Connection and stream failures may pass on another attempt. Other codes, such as a failed
    // certificate check, leave retryable at its default.
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            error.retryable = true;
            break;
        default:
            break;
    }
    return error;
}

}  // namespace

Outcome<HttpResponse> send_http(const HttpRequest& request, const HttpTimeouts& timeouts,
                                const std::atomic<bool>* cancel, const HttpTransferOptions& options) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return CloudError{0, "Transport", "curl_easy_init failed", false};
    CURL* h = curl.get();

    Transfer transfer;
    transfer.cancel = cancel;
    transfer.idle_ms = timeouts.idle_ms;
    transfer.total_ms = timeouts.total_ms;
    transfer.max_body = options.max_body;

    const std::string url = request.url();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer therefore reaches the caller as an ordinary response.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 604800L);
    }
    // The easy handle is cleaned up before this function returns, while the caller's options still
    // hold the pool, so it never outlives the share it is attached to.
    if (options.pool) curl_easy_setopt(h, CURLOPT_SHARE, options.pool->share_handle());
    // Keeps libcurl from using signals for its time-outs, which would not be sound in a process
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
    // The progress callback ends a late transfer; this also covers a peer that stalls libcurl
    // between callbacks. It runs a little later than the deadline: libcurl's own clock may end
    // the transfer a hair before ours reads the deadline as passed, which would name the
    // timeout as an idle one.
    if (timeouts.total_ms > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeouts.total_ms + kLibcurlDeadlineSlackMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // Progress calls are off by default; without this line on_progress would never run, and
    // neither cancel nor the idle limit would take effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl not to wait for a body, which a HEAD response lacks even when it carries a
        // Content-Length.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // POSTFIELDS selects a request with a body, and CUSTOMREQUEST only replaces the method
        // word. libcurl keeps the body pointer without copying, so request.body must stay
        // unchanged until the transfer ends. The explicit size lets bodies contain zero bytes.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
        // A failed append leaves the old list untouched and still owned by header_list, so the
        // throw does not leak it.
        if (!head) throw std::bad_alloc();
        (void)header_list.release();  // the same list, now one entry longer
        header_list.reset(head);
    };
    for (const auto& [name, value] : request.headers) {
        // "name;" sends a header with an empty value; "name:" would remove it.
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    add_header("Expect:");  // no 100-continue round trip
    // For a request with POSTFIELDS libcurl would otherwise add a form content type that the
    // caller never set.
    if (!request.header("content-type") && request.method != "GET" && request.method != "HEAD")
        add_header("Content-Type:");  // nothing curl would invent
    // The list is not copied either; header_list has to live until curl_easy_perform has returned.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        CloudError error = transport_error(code, transfer);
        // A body over the cap still came with a status, which tells an error page apart.
        if (transfer.body_too_large) {
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
            error.http_status = static_cast<int>(transfer.response.status);
        }
        return error;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // The response is a member of a local, which a plain return would copy, body included.
    return std::move(transfer.response);
}

}  // namespace telmora::cloud
