/*
 * Runs archive queries one at a time on a background thread and keeps the active local backend
 * with its disk figures. Callers put query codes in a queue; the thread takes one, records it as
 * current, serves it and returns to idle. One mutex guards the queue and the current code, and one
 * condition variable announces changes to both the thread and those waiting for idle. Destruction
 * stops and joins the thread before the state it uses is released.
 */
#include "server/central/tel_central.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/config.h"
#include "common/logging.h"

namespace telmora {

namespace fs = std::filesystem;

// The engine takes its copy of the authenticator in the initializer list, so the move into the
// member has to come later. The thread starts last because it uses the logger, queue and other
// members at once.
TelCentral::TelCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator)
    : local_backend_(LocalBackendConfig::make_default()), engine_(authenticator) {
    job_params_.enable_iq = Config::config_struct()->server.engine.iq_default;
    logger_ = fetch_named_logger("TelCentral");
    logger_->debug("TelCentral constructor");
    update_local_backend();
    authenticator_ = std::move(authenticator);
    update_disk_space();
    query_thread_ = std::make_shared<std::thread>([this] { handle_queries(); });
}

TelCentral::~TelCentral() {
    logger_->debug("TelCentral destructor");
    {
        // Set under the mutex, so the thread cannot miss the wake-up between its
        // check and its wait and sit out a whole step.
        std::lock_guard lock(query_mutex_);
        stop_.exchange(true);
    }
    query_cv_.notify_all();
    logger_->debug("TelCentral destructor: requested stop");
    if (query_thread_ && query_thread_->joinable()) {
        logger_->debug("TelCentral destructor: joining thread");
        // A query already under way runs to its end before join returns. Only after that may the
        // queue be cleared and the authenticator released.
        query_thread_->join();
        logger_->debug("TelCentral destructor: joined thread");
    }
    query_thread_.reset();
    {
        std::lock_guard lock(query_mutex_);
        query_queue_.clear();
    }
    authenticator_.reset();
    logger_->debug("TelCentral destructor complete");
}

// Queues the first file list according to the configuration: "require" and "allow" both choose the
// local list, "prevent" the refreshed one. Any other value queues nothing and leaves a warning.
void TelCentral::start() {
    {
        std::lock_guard lock(query_mutex_);
        const std::string local = Config::config_struct()->server.telmora_public.local;
        if (local == "require" || local == "allow")
            query_queue_.insert(kLocalFileList);
        else if (local == "prevent")
            query_queue_.insert(kRefreshedFileList);
        else
            logger_->warn("Invalid value for server.local. Must be one of require, allow, prevent");
    }
    query_cv_.notify_all();
}

void TelCentral::request_queries(std::initializer_list<int> codes) {
    {
        std::lock_guard lock(query_mutex_);
        query_queue_.insert(codes.begin(), codes.end());
    }
    // The thread and the callers of wait_until_idle sleep on the same condition variable, so all
    // are woken; waking just one could pick a caller whose condition is still false.
    query_cv_.notify_all();
}

int TelCentral::current_query() {
    std::lock_guard lock(query_mutex_);
    return current_query_;
}

// Returns false when the timeout passes first. An empty queue alone is not enough, since the last
// code leaves the queue before it is served.
bool TelCentral::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(query_mutex_);
    return query_cv_.wait_for(lock, timeout, [this] { return query_queue_.empty() && current_query_ == kIdle; });
}

void TelCentral::update_local_backend() {
    const auto config = Config::config_struct();
    const auto& backends = config->server.local_backends;
    const int index = config->server.current_local_backend;
    // The sign is tested before the cast, because a negative index would turn into a huge unsigned
    // value.
    if (index >= 0 && static_cast<size_t>(index) < backends.size()) {
        local_backend_ = backends[static_cast<size_t>(index)];
    } else {
        // Only a hand-edited file gets here: hold a disabled record, so that a job
        // start reports the missing backend instead of reading past the list.
        logger_->error("server.current_local_backend = {} names none of the {} local backends", index,
                       backends.size());
        local_backend_ = LocalBackendConfig::make_default();
        local_backend_.enable = false;
    }
    data_directory_ = local_backend_.data_path().string();
    // The figures belong to the backend's data path, so they are measured again whenever the
    // record changes.
    update_disk_space();
}

void TelCentral::update_disk_space() {
    const fs::path path = local_backend_.data_path();
    // Both figures are cleared first, so each early return below leaves 0 rather than numbers from
    // a former path.
    disk_space_gb_ = 0.0;
    disk_capacity_gb_ = 0.0;
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error) {
        logger_->error("update_disk_space: {}", error.message());
        return;
    }
    if (!exists) {
        logger_->info("update_disk_space: path {} does not exist", path.string());
        return;
    }
    // The overloads taking an error_code report failure through it instead of throwing, so an
    // unreadable disk ends in a log entry.
    const fs::space_info space = fs::space(path, error);
    if (error) {
        logger_->error("update_disk_space: {}", error.message());
        return;
    }
    // Gigabytes here are decimal: 250000000000 bytes give 250. `available` is the space open to
    // ordinary processes, which can be less than the free space.
    disk_space_gb_ = static_cast<double>(space.available) * 1e-9;
    disk_capacity_gb_ = static_cast<double>(space.capacity) * 1e-9;
}

void TelCentral::handle_queries() {
    logger_->debug("handle_queries");
    while (true) {
        // Checked between queries, so a stop leaves codes still in the queue unserved.
        if (stop_.load()) return;
        int code = kIdle;
        {
            std::unique_lock lock(query_mutex_);
            // The loop tests the queue again after each wake-up, since a wait can end by timeout,
            // spuriously or through a notification meant for idle waiters.
            while (query_queue_.empty()) {
                if (stop_.load()) return;
                logger_->trace("handle_queries: Waiting for a query");
                // The wait releases the mutex, letting other threads add codes, and takes it back
                // before returning.
                query_cv_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
                if (stop_.load()) return;
            }
            code = *query_queue_.begin();
            query_queue_.erase(query_queue_.begin());
            // Set under the same lock that removes the code. Otherwise wait_until_idle could see
            // an empty queue and an idle thread while a query was about to start.
            current_query_ = code;
        }
        logger_->debug("handle_queries: Got query request {}", code);
        try {
            serve_query(code);
        } catch (const std::exception& e) {
            // An exception leaving the thread function would terminate the program. Caught here,
            // it costs only this query, and the loop goes on.
            logger_->error("Exception in handle_queries: {}", e.what());
        }
        logger_->debug("handle_queries complete. notify idle");
        {
            std::lock_guard lock(query_mutex_);
            // Reached after a failed query too, so those waiting for idle are not held up by it.
            // The notification after the block lets them test again.
            current_query_ = kIdle;
        }
        query_cv_.notify_all();
    }
}

// Runs on the query thread with the mutex released, so other threads can queue codes and read the
// current one while a query is being served.
void TelCentral::serve_query(int code) {
    switch (code) {
        case kIdle:
            logger_->debug("handle_queries: How was an idle query added to the queue?");
            break;
        case kArchiveTable:
            query_open_data_archive_worker();
            break;
        case kLocalFileList:
            query_open_data_archive_local_fbs_worker();
            break;
        case kRefreshedFileList:
            query_open_data_archive_s3_fbs_worker();
            break;
        case kExternalTags:
            logger_->error("query_external_tags_worker currently disabled");
            break;
        default:
            logger_->critical("IMPLEMENT ME");
            break;
    }
}

}  // namespace telmora
