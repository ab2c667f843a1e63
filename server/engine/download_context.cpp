/*
 * Takes a response body from libcurl into a partial file, including resumed transfers. The write
 * callback judges the answer at the first body bytes, stores no more than the expected size and
 * updates the counters; both callbacks end the transfer once abort is set. Per-transfer fields
 * must be filled in after reset_transfer, which clears them.
 */
#include "server/engine/download_context.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace telmora {

// Leaves finished_bytes, total_bytes and the rate figures alone, because they reach beyond one
// transfer.
void DownloadContext::reset_transfer() {
    abort = false;
    partial_file = nullptr;
    bytes_mutex = nullptr;
    bytes_done = nullptr;
    transfer_bytes = 0;
    handle = nullptr;
    partial_size = 0;
    range_start = 0;
    response_checked = false;
    keep_body = false;
    expected_size = UINT64_MAX;
    overrun = false;
}

void DownloadContext::publish_bytes_done() {
    if (bytes_done == nullptr) return;
    const std::uint64_t value = std::min(total_bytes, finished_bytes + partial_size);
    if (bytes_mutex) {
        std::lock_guard lock(*bytes_mutex);
        bytes_done->store(value);
    } else {
        bytes_done->store(value);
    }
}

std::size_t download_write_callback(char* data, std::size_t size, std::size_t count, void* context) {
    auto& c = *static_cast<DownloadContext*>(context);
    if (c.abort) return 0;
    const std::size_t len = size * count;
    if (!c.response_checked) {
        c.response_checked = true;
        long code = 0;
        if (c.handle) curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &code);
        c.keep_body = code == 200 || code == 206;
        // A whole file in answer to a range request: start the partial file again.
        if (code == 200 && c.range_start > 0 && c.partial_file) {
            // Flushing first keeps buffered bytes from landing in the emptied file, and the seek
            // is needed because ftruncate does not move the write position.
            if (std::fflush(c.partial_file) != 0 || ftruncate(fileno(c.partial_file), 0) != 0 ||
                std::fseek(c.partial_file, 0, SEEK_SET) != 0)
                return 0;
            c.partial_size = 0;
            c.range_start = 0;
        }
    }
    // Error pages are not part of the file.
    if (!c.keep_body) return len;
    if (c.partial_file == nullptr) return 0;
    // A peer that sends more than the listed size (or never stops) is not sending the listed file.
    const std::uint64_t room = c.partial_size < c.expected_size ? c.expected_size - c.partial_size : 0;
    std::size_t take = len;
    // With 100 bytes expected and 90 stored, a chunk of 25 has room for 10: those are written and
    // 10 is returned, and libcurl ends a transfer whose callback takes less than it was given.
    if (len > room) {
        take = static_cast<std::size_t>(room);
        c.overrun = true;
    }
    const std::size_t written = take == 0 ? 0 : std::fwrite(data, 1, take, c.partial_file);
    c.transfer_bytes += written;
    c.partial_size += written;
    c.rate_bytes += written;
    c.publish_bytes_done();
    return written;
}

int download_progress_callback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<DownloadContext*>(context)->abort ? 1 : 0;
}

}  // namespace telmora

namespace telmora {

double steady_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace telmora
