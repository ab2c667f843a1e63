// The download step: every raw file of the job into the downloads folder, reusing
// verified files, resuming partial files and checking size and MD5 before a file
// gets its final name.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "common/storage/hashing.h"
#include "server/engine/engine.h"
#include "server/engine/job_download_id.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Brings a job's files into the downloads folder one after another, with up to three attempts for
// each. An attempt first tries to reuse a finished file, then a partial one, and only then
// transfers data into the ".partial" file; the rename to the final name follows a matching MD5.
// What a failed attempt leaves on disk decides how the next one begins. The job thread does the
// transfer while the heartbeat thread watches the cloud's switches. download_context links the two
// and the curl callbacks, state_mutex guards the published byte count, and stage_mutex guards
// changes of the curl handle.
constexpr int kMaxAttempts = 3;
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that stays below 1 byte per second for a minute has stalled.
constexpr long kLowSpeedLimit = 1;
constexpr long kLowSpeedTimeSeconds = 60;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The prefix must be given in lower case, since only the text's characters are lowered.
bool starts_with_ci(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Only http(s) links whose last component names a raw file: the name becomes a path
// in the downloads folder, so nothing else may reach the file system or the network.
bool is_raw_file_link(const std::string& link) {
    if (!starts_with_ci(link, "http://") && !starts_with_ci(link, "https://")) return false;
    static const std::regex raw_name("^blc.*_guppi_.*\\.raw$");
    return std::regex_match(link_file_name(link), raw_name);
}

// Hex digits may differ in case. The sizes are compared first because std::equal reads as many
// characters from b as a has. An MD5 that was never computed is empty and so fails against a
// listed one.
bool same_md5(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The cause of a failed transfer in the user's words; the link itself was checked to be
// http(s), so an unsupported protocol can only come from a redirect.
std::string transfer_failure_cause(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: return "redirect to an unsupported protocol";
        case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
        case CURLE_WRITE_ERROR: return "the partial file could not be written";
        default: return curl_easy_strerror(code);
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

fs::path Engine::download_target_path(const std::string& link) const { return download_dir / link_file_name(link); }

// Hashes the whole file and publishes the percentage as it goes. It leaves the stage at
// VERIFY_MD5, so callers that carry on with the download must set DOWNLOAD again.
std::string Engine::verify_md5(const fs::path& path) {
    set_stage(EngineStage::VERIFY_MD5);
    progress_verify.start_time = now_seconds();
    progress_verify.file_index = progress_download.file_index.load();
    progress_verify.percent = 0.0;
    return md5_file_hex(path.string(), &progress_verify.percent);
}

void Engine::free_curl_handle() {
    std::lock_guard lock(stage_mutex);
    if (curl_handle) curl_easy_cleanup(curl_handle);
    // Cleared so that a repeated call, or one before any handle exists, does nothing.
    curl_handle = nullptr;
}

// Leaves `running` to the job thread, which clears it only after storing the final
// state, so whoever sees `running` clear also sees how the job ended.
DownloadResult Engine::download_files() {
    ODAFileSet files;
    {
        std::lock_guard lock(state_mutex);
        // Works on a copy of the set, so state_mutex is not held during the long transfers.
        files = job.files;
    }
    std::uint64_t total = 0;
    for (const auto& file : files) total += file->size_bytes;
    progress_download.download_id = job_download_id(files);
    // The loop adds one per file, so the first file gets 0; until then download_progress() finds
    // no current file and returns 100.
    progress_download.file_index = -1;
    progress_download.bytes_done = 0;
    progress_download.start_time = now_seconds();
    progress_download.total_bytes = total;

    // All links are checked before the first transfer, so a bad one at the end of the list fails
    // the job at once and not after hours of downloading.
    for (const auto& file : files) {
        if (!is_raw_file_link(file->downlink_link)) {
            const auto text = fmt::format("The download link does not name a GUPPI raw file: {}", file->downlink_link);
            logger->error(text);
            set_error_text(text);
            file->download_result = static_cast<std::int32_t>(DownloadResult::TRANSFER_FAILED);
            return DownloadResult::TRANSFER_FAILED;
        }
    }

    // Bytes of the files already complete. With files of 1000 and 500 bytes, progress within the
    // second one starts at 1000 of 1500.
    std::uint64_t finished = 0;
    for (const auto& file : files) {
        if (stop_reason != StopReason::CONTINUE) {
            logger->info("Download stopped");
            return DownloadResult::STOPPED;
        }
        progress_download.file_index += 1;
        int failures = 0;
        while (true) {
            download_context.finished_bytes = finished;
            download_context.total_bytes = total;
            const DownloadResult result = download(file);
            file->download_result = static_cast<std::int32_t>(result);
            // Looked at before the result: a stop request makes its transfer fail, and without
            // this test that would be logged as an error and tried again.
            if (stop_reason != StopReason::CONTINUE) {
                logger->info("Download stopped");
                return DownloadResult::STOPPED;
            }
            if (result == DownloadResult::SUCCESS) break;
            // A refusal from the cloud is final for this job; a retry would only ask the same
            // question again.
            if (result == DownloadResult::PREVENTED || result == DownloadResult::THROTTLED) {
                return result;
            }
            logger->error("Download failed ({}): {}", static_cast<int>(result), file->downlink_link);
            ++failures;
            logger->info("Retrying download: attempt {}", failures);
            // The third failure returns, so download() runs at most three times for one file and
            // its last result becomes the job's.
            if (failures >= kMaxAttempts) {
                logger->error("Download failed after {} attempts: {}", kMaxAttempts, file->downlink_link);
                return result;
            }
        }
        finished += file->size_bytes;
        std::lock_guard lock(state_mutex);
        progress_download.bytes_done = std::min(total, finished);
    }
    return DownloadResult::SUCCESS;
}

// One attempt at one file. It returns early when the target or a full-size partial already has the
// listed MD5; otherwise it sets up curl, asks the cloud, transfers and then judges the result by
// byte count, HTTP code and MD5. File-system calls without an error code throw, so a disk problem
// can also leave this method as an exception.
DownloadResult Engine::download(const std::shared_ptr<OpenDataArchiveFile>& file) {
    const std::string& link = file->downlink_link;
    logger->debug("Engine::download({})", link);
    // Repeated from download_files() so that the path below is never built from an unchecked name,
    // even when this method is called by itself.
    if (!is_raw_file_link(link)) {
        const auto text = fmt::format("The download link does not name a GUPPI raw file: {}", link);
        logger->error(text);
        set_error_text(text);
        return DownloadResult::TRANSFER_FAILED;
    }
    set_stage(EngineStage::DOWNLOAD);
    const fs::path target = download_target_path(link);
    // Taken before reset_transfer() and written back to the context just before the transfer.
    const std::uint64_t finished = download_context.finished_bytes;
    const auto publish_finished = [&] {
        std::lock_guard lock(state_mutex);
        progress_download.bytes_done = std::min(download_context.total_bytes, finished + file->size_bytes);
    };
    // The error text ends with the cause on a line of its own, which is what a job's last line shows.
    const auto set_failure_text = [&](const std::string& cause) {
        set_error_text(fmt::format("Download of {} failed:\n{}", file->file_name(), cause));
    };

    // symlink_status() does not follow links. A symbolic link in the target's place counts as "not
    // a regular file", and remove() then deletes the link, not what it points to.
    const auto target_status = fs::symlink_status(target);
    if (fs::exists(target_status)) {
        // The size is compared first because it costs nothing, while the MD5 needs the whole file
        // to be read.
        if (fs::is_regular_file(target_status) && fs::file_size(target) == file->size_bytes) {
            logger->debug("File already exists: {}", target.string());
            const auto md5 = verify_md5(target);
            logger->debug("MD5: {}", md5);
            if (same_md5(md5, file->md5_sum)) {
                logger->info("File already exists and MD5 matches: {}", target.string());
                publish_finished();
                return DownloadResult::SUCCESS;
            }
            logger->warn("File exists but MD5 does not match. Delete and download again. {}", target.string());
        } else if (fs::is_regular_file(target_status)) {
            logger->warn("File exists but is the wrong size. {}", target.string());
        } else {
            logger->warn("File exists but is not a regular file. Delete and download again. {}", target.string());
        }
        fs::remove(target);
    }

    // Set again because verify_md5() may have changed the stage above.
    set_stage(EngineStage::DOWNLOAD);
    fs::path partial = target;
    partial += ".partial";
    {
        std::lock_guard lock(stage_mutex);
        download_context.reset_transfer();
        // A stop that came before this attempt still ends its transfer.
        download_context.abort = stop_reason != StopReason::CONTINUE;
    }

    FilePtr partial_file;
    const auto partial_status = fs::symlink_status(partial);
    if (fs::exists(partial_status)) {
        if (fs::is_regular_file(partial_status)) {
            logger->info("Partial already exists. Check size");
            const std::uint64_t size = fs::file_size(partial);
            // The size picks one of three ways. With 1000 bytes listed, a partial of 1000 is
            // checked by MD5, one of 1200 is deleted, and one of 400 is opened for appending and
            // continued.
            if (size == file->size_bytes) {
                logger->info("Partial is the expected size, check md5sum");
                const auto md5 = verify_md5(partial);
                if (same_md5(md5, file->md5_sum)) {
                    logger->info("Partial md5sum is correct");
                    logger->debug("Moving {} to {}", partial.string(), target.string());
                    // This path is how a complete body left by an earlier attempt gets its final
                    // name without any network traffic.
                    fs::rename(partial, target);
                    publish_finished();
                    logger->debug("Engine::download({}) complete", link);
                    return DownloadResult::SUCCESS;
                }
                logger->warn("MD5 sum mismatch: {} vs {}. Download again", md5, file->md5_sum);
                fs::remove(partial);
            } else if (size > file->size_bytes) {
                logger->info("Partial too big. Download again. {}", partial.string());
                fs::remove(partial);
            } else {
                logger->info("Partial file exists, add to it.");
                // Append mode keeps the bytes already there. If opening fails, the pointer stays
                // null and the "wb" branch below starts the file from nothing.
                partial_file.reset(std::fopen(partial.c_str(), "ab"));
                if (!partial_file) logger->warn("Failed to open partial file. Overwriting it");
            }
        } else {
            logger->warn("Partial file exists but is not a regular file. Delete and download again. {}",
                         partial.string());
            fs::remove(partial);
        }
    }

    logger->debug("Setup download");
    set_stage(EngineStage::DOWNLOAD);
    free_curl_handle();
    {
        std::lock_guard lock(stage_mutex);
        curl_handle = curl_easy_init();
    }
    if (!curl_handle) {
        logger->error("Failed to initialized downloader");
        set_failure_text("the downloader could not be set up");
        return DownloadResult::TRANSFER_FAILED;
    }
    logger->debug("downloader initialized");

    // curl_easy_setopt() is variadic and cannot convert its argument, so numeric options must
    // arrive as long; that is why the calls below write 1L and not 1.
    const auto set_option = [&](CURLoption option, auto value, const char* what) {
        const CURLcode code = curl_easy_setopt(curl_handle, option, value);
        if (code != CURLE_OK) logger->error("{}: {}", what, curl_easy_strerror(code));
        return code == CURLE_OK;
    };
    // A partial file this attempt created and never wrote to holds nothing worth keeping.
    const auto drop_empty_partial = [&] {
        std::error_code ignored;
        const auto status = fs::symlink_status(partial, ignored);
        // Partials with content stay, since the next attempt can resume them.
        if (fs::is_regular_file(status) && fs::file_size(partial) == 0) fs::remove(partial);
    };
    const auto fail_setup = [&] {
        // The order matters: the context drops its pointer before the file is closed, and the file
        // is closed before its size is examined for removal.
        download_context.partial_file = nullptr;
        partial_file.reset();
        free_curl_handle();
        drop_empty_partial();
        return DownloadResult::TRANSFER_FAILED;
    };
    // The chain ends at the first option that fails. NOSIGNAL keeps libcurl from using signals for
    // time-outs, which is not suited to a program with several threads, and the progress callback
    // is called only when NOPROGRESS is 0.
    if (!set_option(CURLOPT_URL, link.c_str(), "Failed to set download URL") ||
        !set_option(CURLOPT_NOSIGNAL, 1L, "Failed to set NOSIGNAL") ||
        !set_option(CURLOPT_FOLLOWLOCATION, 1L, "Failed to set FOLLOWLOCATION") ||
        !set_option(CURLOPT_WRITEFUNCTION, &download_write_callback, "Failed to set download callback") ||
        // Archive links and every redirect stay on http(s), verified, and cannot hang for ever.
        !set_option(CURLOPT_PROTOCOLS_STR, "http,https", "Failed to set allowed protocols") ||
        !set_option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "Failed to set allowed redirect protocols") ||
        !set_option(CURLOPT_MAXREDIRS, kMaxRedirects, "Failed to set the redirect limit") ||
        !set_option(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds, "Failed to set the connect time-out") ||
        !set_option(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit, "Failed to set the low speed limit") ||
        !set_option(CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds, "Failed to set the low speed time") ||
        !set_option(CURLOPT_SSL_VERIFYPEER, 1L, "Failed to set TLS peer verification") ||
        !set_option(CURLOPT_SSL_VERIFYHOST, 2L, "Failed to set TLS host verification") ||
        !set_option(CURLOPT_NOPROGRESS, 0L, "Failed to enable the progress callback") ||
        !set_option(CURLOPT_XFERINFOFUNCTION, &download_progress_callback, "Failed to set the progress callback") ||
        !set_option(CURLOPT_XFERINFODATA, static_cast<void*>(&download_context), "Failed to set progress data")) {
        set_failure_text("the downloader could not be set up");
        return fail_setup();
    }

    if (partial_file) {
        logger->debug("Appending to existing partial file");
        const std::uint64_t n = fs::file_size(partial);
        download_context.partial_size = n;
        download_context.range_start = n;
        // Asks for the rest of the file: with 400 bytes on disk the range is "400-". libcurl keeps
        // its own copy of the string, so the temporary may go.
        curl_easy_setopt(curl_handle, CURLOPT_RANGE, fmt::format("{}-", n).c_str());
    } else {
        logger->debug("Creating new partial file");
        partial_file.reset(std::fopen(partial.c_str(), "wb"));
        if (!partial_file) {
            logger->error("Failed to create partial file {}", partial.string());
            set_failure_text(fmt::format("cannot create {}", partial.string()));
            return fail_setup();
        }
    }
    download_context.finished_bytes = finished;
    // A borrowed pointer: partial_file stays the owner, so the context must be cleared before or
    // together with the close.
    download_context.partial_file = partial_file.get();
    download_context.bytes_mutex = &state_mutex;
    download_context.bytes_done = &progress_download.bytes_done;
    download_context.handle = curl_handle;
    download_context.expected_size = file->size_bytes;
    // Shows the resumed bytes in the progress at once, before new data arrives.
    download_context.publish_bytes_done();
    if (!set_option(CURLOPT_WRITEDATA, static_cast<void*>(&download_context), "Failed to set download data")) {
        set_failure_text("the downloader could not be set up");
        return fail_setup();
    }

    const bool cloud = authenticator != nullptr;
    if (!cloud) logger->info("Local resources only: no download switch, throttle, heartbeat check or summary");
    // Asked after the set-up, so a refusal has to undo it: fail_setup() frees the handle and
    // removes a partial that is still empty. A partial with data stays for a later job.
    if (cloud && !downloads_allowed()) {
        logger->warn("Prevent switch detected. Stopping download");
        fail_setup();
        return DownloadResult::PREVENTED;
    }
    // Both values must be set before throttle_download(), which divides one by the time since the
    // other; the first request thus reports a rate of 0.
    download_context.start_time = steady_clock_seconds();
    download_context.transfer_bytes = 0;
    if (cloud && throttle_download()) {
        logger->warn("Throttle VUV download triggered. Stopping download");
        fail_setup();
        return DownloadResult::THROTTLED;
    }

    {
        std::lock_guard lock(heartbeat_mutex);
        // Set before the thread starts, as its loop would otherwise end at the first test.
        heartbeat_active = true;
    }
    heartbeat_thread = std::thread(&Engine::download_heartbeat_func, this);
    // A file-system error below must not leave the heartbeat running.
    struct HeartbeatGuard {
        Engine& engine;
        ~HeartbeatGuard() { engine.stop_heartbeat(); }
    } heartbeat_guard{*this};

    // Blocks the job thread for the whole transfer; the heartbeat thread makes its checks
    // meanwhile.
    const CURLcode curl_result = curl_easy_perform(curl_handle);

    // Read before the close, because ftell() also counts bytes still in the buffer. A resumed file
    // counts from its beginning: 400 old and 600 new bytes give 1000. If ftell() fails, the size
    // at the start is used.
    const long position = std::ftell(partial_file.get());
    const std::uint64_t n = position < 0 ? download_context.partial_size : static_cast<std::uint64_t>(position);
    // The buffered tail reaches the disk only here: a full disk shows up as a failed close.
    const bool closed = std::fclose(partial_file.release()) == 0;
    // Stays 0 when no HTTP response came, which matches neither 200 nor 206.
    long code = 0;
    curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &code);

    std::string md5;
    const bool overrun = download_context.overrun;
    const bool transferred = curl_result == CURLE_OK && closed;
    // A body cut at the listed size is checked like a complete one: it is kept only when it is the file.
    if ((transferred || (overrun && closed)) && n == file->size_bytes && (code == 200 || code == 206))
        md5 = verify_md5(partial);
    // The MD5 is sent only when it was computed and differs from the listed one. An empty field
    // therefore means either a match or a file that was not hashed.
    if (cloud) send_download_summary(file, curl_result, code, n, same_md5(md5, file->md5_sum) ? "" : md5);

    set_stage(EngineStage::DOWNLOAD);
    // Stopped here and not left to the guard, because the partial file's pointer is cleared next.
    // The guard then finds no thread to join.
    stop_heartbeat();
    // Only now: the heartbeat reads whether a partial file is open.
    download_context.partial_file = nullptr;

    DownloadResult result;
    const std::uint64_t on_disk = fs::exists(partial) ? fs::file_size(partial) : 0;
    // Tested before the transfer's own result, since a body cut short may also leave curl with an
    // error, and the next branch would then report it as a plain transfer failure.
    if (overrun) {
        logger->error("Download stopped: the server sent more than the {} bytes listed for {}", file->size_bytes,
                      link);
        if (closed && n == file->size_bytes && same_md5(md5, file->md5_sum)) {
            logger->info("The first {} bytes match the listed MD5: keeping {}", n, partial.string());
        } else {
            logger->warn("Discarding {}: its bytes do not match the listed MD5", partial.string());
            fs::remove(partial);
        }
        set_failure_text(fmt::format("the server sent more than the {} bytes the archive lists", file->size_bytes));
        // Reported as a failure even when the bytes match. The retry then finds a partial of full
        // size, confirms its MD5 and renames it, so the file still arrives without a second
        // transfer.
        result = DownloadResult::SIZE_MISMATCH;
    } else if (!transferred) {
        const std::string cause = curl_result != CURLE_OK ? transfer_failure_cause(curl_result)
                                                          : "the partial file could not be written";
        logger->error("Download failed: {}. Only {} bytes downloaded.",
                      curl_result != CURLE_OK ? curl_easy_strerror(curl_result) : cause, on_disk);
        set_failure_text(cause);
        // The bytes received so far stay on disk, and the next attempt resumes after them.
        result = DownloadResult::TRANSFER_FAILED;
    } else if (code == 200 || code == 206) {
        if (n == file->size_bytes && same_md5(md5, file->md5_sum)) {
            logger->info("Download succeeded");
            logger->debug("Moving {} to {}", partial.string(), target.string());
            fs::rename(partial, target);
            publish_finished();
            result = DownloadResult::SUCCESS;
        } else if (n == file->size_bytes) {
            logger->error("MD5 sum mismatch: {} vs {} for file {}", md5, file->md5_sum, link);
            set_error_text(
                "The download claimed to be successful, but had an unexpected MD5 sum. You can try to download it "
                "again.");
            // The partial is left in place: the next attempt hashes it again, finds the mismatch,
            // deletes it and starts from zero.
            result = DownloadResult::MD5_MISMATCH;
        } else {
            logger->warn("Unexpected number of bytes downloaded: {} vs {}", n, file->size_bytes);
            set_error_text("The download claimed to be successful, but had an unexpected size.");
            // A body that ended early is continued by the next attempt, while one that is too long
            // is deleted there.
            result = DownloadResult::SIZE_MISMATCH;
        }
    } else {
        logger->error("Downloaded failed with code {}. Only {} byte downloaded.", code, on_disk);
        set_error_text(fmt::format("A {} HTTP error occurred while downloading {}. If it persists, please tell us "
                                   "on the Telmora community chat channel so we can help investigate.",
                                   code, link));
        result = DownloadResult::HTTP_ERROR;
    }
    // Comes after the file has been closed, so the size on disk is final and data waiting in a
    // buffer cannot be mistaken for an empty file.
    if (result != DownloadResult::SUCCESS) drop_empty_partial();
    free_curl_handle();
    logger->debug("Engine::download({}) complete", link);
    return result;
}

}  // namespace telmora
