#pragma once
// State of the running transfer, handed to the transfer library's callbacks.
// The write callback keeps only the body of a 200 or 206 answer, restarts the
// partial file when a server answers a range request with the whole file, and
// reports every byte it could not write, so a full disk fails the transfer. A body
// longer than the listed size is cut there and ends the transfer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <curl/curl.h>

namespace telmora {

struct DownloadContext {
    std::FILE* partial_file = nullptr;  // open partial file, or none
    std::mutex* bytes_mutex = nullptr;  // the Engine's state mutex, guarding bytes_done
    std::atomic<bool> abort{false};     // while set, the callbacks end the transfer
    std::atomic<std::uint64_t>* bytes_done = nullptr;
    double start_time = 0.0;           // steady clock seconds when the transfer was set up
    std::atomic<std::uint64_t> transfer_bytes{0};  // bytes received by the current transfer
    std::atomic<std::uint64_t> rate_bytes{0};  // bytes since the last closing heartbeat report
    double rate_time = 0.0;                    // steady clock seconds of that report

    CURL* handle = nullptr;            // asked for the response code of the first body bytes
    std::uint64_t finished_bytes = 0;  // size of the job's files finished before this one
    std::uint64_t total_bytes = 0;     // bytes_done never goes above this
    std::uint64_t partial_size = 0;    // bytes in the partial file
    std::uint64_t range_start = 0;     // byte the request asked to start at, 0 for the whole file
    bool response_checked = false;
    bool keep_body = false;
    // The archive list's size of the file: the partial file never grows past it, and a
    // body that would take it further ends the transfer with `overrun` set.
    std::uint64_t expected_size = UINT64_MAX;
    bool overrun = false;

    // Clears everything that belongs to one transfer.
    void reset_transfer();
    // bytes_done := finished files + partial size, at most total_bytes (under bytes_mutex).
    void publish_bytes_done();
};

// The transfer library's write function; `context` is a DownloadContext. Returns the
// number of bytes taken: 0 after a stop request, fewer than given when a write fails
// or the body passes the expected size.
std::size_t download_write_callback(char* data, std::size_t size, std::size_t count, void* context);

// The transfer library's progress function: non-zero ends the transfer after a stop request.
int download_progress_callback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace telmora

namespace telmora {

// Seconds of the steady clock: the time base of transfer rates.
double steady_clock_seconds();

}  // namespace telmora
