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
#include <chrono>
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
#include "server/archive/oda_catalogue.h"
#include "server/central/job_start_outcome.h"
#include "server/central/job_status_line.h"
#include "server/engine/engine.h"
#include "server/engine/job_params.h"
#include "server/engine/open_data_archive_file.h"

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
    // Waits until the queue is empty and no query is served; false when the time ran out.
    bool wait_until_idle(std::chrono::milliseconds timeout);

    // Takes the active local backend of the configuration again, then the disk figures.
    void update_local_backend();
    // Available space and capacity (GB) of the active backend's volume; 0 when unreadable.
    void update_disk_space();

    // Left column of the main table: one radio button per archive object.
    void show_object_table();
    // What a click on an object's radio button does: it becomes the selected object,
    // the next file plot fits it, and all its files may be added.
    void select_object(std::shared_ptr<ODAObject> object);

    // Right column of the main table: the selected object's panel with the job
    // controls, system figures and job status on top, the file plot and the file
    // table below. Nothing while no object is selected. The parts are called with
    // the selected-object mutex held (by show_object_info).
    void show_object_info();
    void show_file_plot(float height);
    void show_file_table(float height);
    void show_file_rows();
    // The "Switch Object?" dialog for a candidate of another object; nothing when it is empty.
    void switch_object_modal(std::shared_ptr<OpenDataArchiveFile>& candidate);
    void show_controls();
    void show_status();
    // The seven step lines of the status panel, Download to Finalize, as show_status
    // draws them (it rebuilds the detail texts of the steps the job has reached).
    std::vector<JobStatusLine> job_status_lines();
    // The start button's action: starts a job on the next collection, or says why not.
    JobStartOutcome start_job();

    // The next collection: one object's files that follow each other in time at one
    // centre frequency, or overlap a chosen file. Each operation takes the selection mutex.
    // Adds the file; a file of another object than the collection's is returned
    // unchanged as the candidate of the switch dialog (empty pointer: added).
    std::shared_ptr<OpenDataArchiveFile> add_to_next_collection(std::shared_ptr<OpenDataArchiveFile> file);
    void remove_from_next_collection(std::shared_ptr<OpenDataArchiveFile> file);
    // "Yes" of the switch dialog: the candidate alone becomes the next collection.
    void switch_next_collection(const std::shared_ptr<OpenDataArchiveFile>& candidate);
    // Recomputes which files of the selected object may be added. Selection mutex held.
    void update_neighbors();
    // Recomputes the download and collection size estimates, then the disk figures.
    // Selection mutex held, or called where no other thread changes the selection.
    void update_download_size();
    ODAFileSet next_collection();
    std::string next_collection_object();

    // The published catalogue; empty until a query has published one.
    std::shared_ptr<ODAObjectList> published_objects();

    // Catalogue workers, run on the query thread (public for the tests that drive them directly).
    void query_open_data_archive_worker();           // code 1
    void query_open_data_archive_local_fbs_worker(); // code 4
    void query_open_data_archive_s3_fbs_worker();    // code 5
    // Marks, groups and publishes the files as the new catalogue.
    void populate_oda_objects(std::shared_ptr<ODAFileSet> files);
    // The object's "md5" user metadata; empty when the request fails. Metadata without
    // that key raises std::out_of_range.
    std::string s3_md5sum(const std::string& bucket, const std::string& key);
    // Copies one storage object into a local file, replacing it only once the whole
    // object is written; on failure the previous file stays as it was.
    bool download_s3_to_file(const std::string& bucket, const std::string& key, const std::string& local_path,
                             bool overwrite);

    // The object chosen in the object table; empty until the user picks one.
    std::shared_ptr<ODAObject> selected_object() {
        std::lock_guard lock(selected_object_mutex_);
        return selected_object_;
    }

    // The job driver; the job controls start and stop it on the GUI thread.
    Engine& engine() { return engine_; }
    // Options of the next job, edited by the job controls; a job works on its own copy.
    JobParams& job_params() { return job_params_; }

    // GUI-thread readers.
    LocalBackendConfig local_backend() const { return local_backend_; }
    const std::string& data_directory() const { return data_directory_; }
    double disk_space_gb() const { return disk_space_gb_; }
    double disk_capacity_gb() const { return disk_capacity_gb_; }
    double download_size_gb() const { return download_size_gb_; }
    double collection_size_gb() const { return collection_size_gb_; }

private:
    void handle_queries();
    void serve_query(int code);
    // Reads, verifies and publishes the local copy of the file list; false when it could not.
    bool read_local_file_list(const std::string& path, const char* worker_name);
    std::string local_file_list_path() const;

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<std::thread> query_thread_;
    std::mutex query_mutex_;
    std::condition_variable query_cv_;
    std::set<int> query_queue_;
    int current_query_ = kIdle;

    // The raw files of the next job: one object's files, ordered as every file set.
    std::mutex selection_mutex_;
    ODAFileSet next_collection_;
    std::string next_collection_object_;  // empty while the set is empty

    double download_size_gb_ = 0.0;    // of the next collection
    double collection_size_gb_ = 0.0;  // estimated, of the next collection
    double disk_space_gb_ = 0.0;
    double disk_capacity_gb_ = 0.0;

    JobParams job_params_;
    LocalBackendConfig local_backend_;
    std::string data_directory_;
    std::shared_ptr<AnonAwsAuthenticator> authenticator_;
    std::atomic<bool> stop_{false};

    std::mutex objects_mutex_;
    std::shared_ptr<ODAObjectList> objects_;

    std::mutex selected_object_mutex_;
    int plot_axis_flags_ = 0;
    std::shared_ptr<ODAObject> selected_object_;

    // Destroyed first: its destructor stops a running job and joins its threads.
    Engine engine_;
};

}  // namespace telmora
