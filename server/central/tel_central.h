#pragma once
// The central controller of the engine window: created once the user starts, it
// owns the archive catalogue (published by its query thread), the selection of
// the next collection, the job options, the active local backend and its disk
// figures. Catalogue queries run one at a time on the query thread, so the GUI
// never waits for the cloud or the disk.
//
// Locks, taken on the GUI thread in these orders only: objects, then selected
// object; selected object, then selection. The query mutex is never held with another.

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "common/config_struct.h"

namespace telmora {

class AnonAwsAuthenticator;

class TelCentral {
public:
    // Query codes.
    static constexpr int kIdle = 0;
    static constexpr int kArchiveTable = 1;      // catalogue from the cloud table
    static constexpr int kExternalTags = 2;      // no handler
    static constexpr int kLocalFileList = 4;     // file list in the share directory
    static constexpr int kRefreshedFileList = 5; // file list refreshed from cloud storage

    // An empty authenticator means local-only mode. Starts the query thread.
    explicit TelCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator);
    ~TelCentral();
    TelCentral(const TelCentral&) = delete;
    TelCentral& operator=(const TelCentral&) = delete;

    // Queues the first catalogue query by server.telmora_public.local.
    void start();
    // Queues the codes in one step (each code at most once; the smallest is served first).
    void request_queries(std::initializer_list<int> codes);
    // The code being served; 0 when idle.
    int current_query();

    // Takes the active local backend of the configuration again, then the disk figures.
    void update_local_backend();
    // Available space and capacity (GB) of the active backend's volume; 0 when unreadable.
    void update_disk_space();

    // Left column of the main table: one radio button per archive object.
    void show_object_table();

    // GUI-thread readers.
    LocalBackendConfig local_backend() const { return local_backend_; }
    const std::string& data_directory() const { return data_directory_; }
    double disk_space_gb() const { return disk_space_gb_; }
    double disk_capacity_gb() const { return disk_capacity_gb_; }

private:
    void handle_queries();
    void serve_query(int code);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<std::thread> query_thread_;
    std::mutex query_mutex_;
    std::condition_variable query_cv_;
    std::set<int> query_queue_;
    int current_query_ = kIdle;

    double disk_space_gb_ = 0.0;
    double disk_capacity_gb_ = 0.0;

    LocalBackendConfig local_backend_;
    std::string data_directory_;
    std::shared_ptr<AnonAwsAuthenticator> authenticator_;
    std::atomic<bool> stop_{false};
};

}  // namespace telmora
