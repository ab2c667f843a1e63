#pragma once
// The job driver: runs one processing job at a time on its own thread, keeps the
// job's state, step, error text and progress records for the status panel, and
// mirrors every change into the job's cloud progress item. A job downloads its raw
// files (resuming partial files, checking size and MD5), and then turns them into
// a collection; a stop request reaches the job at its next poll. A job holds its prep
// folder's lock while it runs: one that finds the folder in use by another job fails at
// once, with the message of PrepFolderBusy as its error text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/config_struct.h"
#include "common/prep_folder_lock.h"
#include "common/storage/tel_metadatum.h"
#include "server/engine/download_context.h"
#include "server/engine/download_result.h"
#include "server/engine/engine_progress.h"
#include "server/engine/engine_state.h"
#include "server/engine/job_params.h"
#include "server/engine/open_data_archive_file.h"

namespace telmora {

class Tiler0;
class Tile0Merger;
class TilerN;

// What the status panel and the progress item show. The progress records are
// read without a lock; state, stage, error text, resume text, job and duration under state_mutex.
struct EngineStatus {
    std::mutex state_mutex;
    EngineState state = EngineState::NOT_STARTED;
    EngineStage stage = EngineStage::DOWNLOAD;
    std::string error_text;
    JobParams job;
    std::string basename;
    // What the job resumed from ("Resumed from the checkpoint in Stage 2"); empty for a fresh start.
    std::string resumed_from;
    std::string prep_dir;
    std::string public_dir;
    std::int64_t start_time = 0;
    std::int64_t duration = 0;
    DownloadProgress progress_download;
    VerifyProgress progress_verify;
    PrepProgress progress_prep;
    StageProgress progress_stage1;
    StageProgress progress_stage2;
    StageProgress progress_stage3;
    FinalizeProgress progress_finalize;
    std::shared_ptr<AnonAwsAuthenticator> authenticator;
    std::shared_ptr<spdlog::logger> progress_logger;
};

class Engine : public EngineStatus {
public:
    // The resume lookup's answer when the job starts from the beginning.
    static constexpr std::int32_t kNoCheckpoint = std::numeric_limits<std::int32_t>::min();

    // An empty authenticator means local resources only: no cloud step talks to the cloud.
    explicit Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts a job on the selection with the given options. False, without any effect,
    // while a job runs. Set-up errors (folders, a bad selection or option) are thrown
    // with `running` cleared again.
    bool start(const ODAFileSet& selection, const JobParams& options);
    // Any thread, any time; returns at once.
    void request_stop(StopReason reason);
    // `state` when `stage` is the current step, otherwise IDLE.
    EngineState stage_state(EngineStage stage);
    bool is_running() const { return running; }
    // Percentage of the download step: 100 outside a download (before the first file
    // and after the last), else the job's bytes present or received of all its bytes.
    double download_progress();
    void set_stage(EngineStage stage);
    void set_error_text(const std::string& text);

    EngineState current_state();
    EngineStage current_stage();
    std::string current_error_text();
    StopReason current_stop_reason() const { return stop_reason; }

    // Writes the job's progress item; never throws (a failed write is logged).
    void update_progress_item();

    // Interval of the download heartbeat's checks (45 seconds unless a test shortens it).
    void set_heartbeat_interval(std::chrono::milliseconds interval) { heartbeat_interval = interval; }
    // Pause after the stage is set, before stages TWO, THREE and FINALIZE (1 second unless a test shortens it).
    void set_stage_pause(std::chrono::milliseconds pause) { stage_pause = pause; }

    // The job's last step: proves every tile, moves the data into the public folder and writes
    // the public index, details and uuid files (and records the central hash when logged in).
    // Works on `prep_dir`, `public_dir` and the job's collection id and IQ option, so it also
    // finishes a collection that the stages made outside a job.
    void finalize_and_cleanup(const std::shared_ptr<TMCMetadata>& metadata);
    // Deletes the collection's earlier files of the prep folder: every regular file whose
    // name contains the basename, there and in its "fragmented" subfolder.
    void force_clean(const std::string& prep_folder, const std::string& collection_basename);

private:
    friend class EngineTestAccess;

    // Job set-up on the calling thread (steps of start after `running` is set).
    void set_up_job(const ODAFileSet& selection, const JobParams& options);
    // The job's uuid, the sample-rate check over its files and its collection id.
    void job_identity(JobParams& job);

    void engine_thread_func();
    std::shared_ptr<TMCMetadata> create_tmc_metadata(JobParams& job);
    // The checkpoint kind the job resumes from, or kNoCheckpoint. `metadata` must hold the
    // collection's key and IV; on a resume it is replaced by the stored record (key and IV
    // kept). Throws when the checkpoint cannot be deciphered, names another collection or
    // holds an unknown kind.
    std::int32_t get_stage_from_checkpoint(std::shared_ptr<TMCMetadata>& metadata);
    void set_state(EngineState state);
    // Releases the prep folder's lock, clears `running` and wakes the disk monitor so it ends at once.
    void clear_running();
    // After a stage: ends the job STOPPED (LOW_DISK_SPACE for a low disk) when a stop was requested; true then.
    bool stopped_after_stage();
    void pause_before_stage();

    // The collection record's extent from the downloaded raw files.
    void initialize_tmc_metadata(const JobParams& job_params, const std::filesystem::path& downloads,
                                 PrepProgress& prep_progress, const std::shared_ptr<TMCMetadata>& metadata,
                                 bool skip_stage_one);
    void print_collection_info(const std::shared_ptr<TMCMetadata>& metadata);

    // Collection key: made and recorded for a job without checkpoint, found again on a resume.
    // Without an authenticator it is kept in the collection's key file in the prep folder
    // (local_collection_key.h); a local-only job without its key file is refused, its files kept.
    void gen_and_save_encryption_key(const std::shared_ptr<TMCMetadata>& metadata);
    bool load_existing_encryption_key(const std::shared_ptr<TMCMetadata>& metadata);
    cloud::Outcome<cloud::Done> put_collection_details(const std::shared_ptr<TMCMetadata>& metadata);
    cloud::Outcome<cloud::Done> put_collection_details_with_hash(const std::shared_ptr<TMCMetadata>& metadata);
    // The collection's item found by its id after a refused put.
    AttributeMap existing_collection_item(const std::shared_ptr<TMCMetadata>& metadata);
    std::shared_ptr<cloud::DynamoDbClient> collections_client();
    std::string collections_table() const;

    // The tiling stages, each on the job's record.
    void process_level_0(const std::shared_ptr<TMCMetadata>& metadata);
    void process_level_0_merge(const std::shared_ptr<TMCMetadata>& metadata);
    void process_level_N(const std::shared_ptr<TMCMetadata>& metadata);

    bool validate_tms_hashes(const TelMetadatumSet& tiles);
    bool validate_iqs_hashes(const IQMetadatumSet& tiles);

    // Downloads.
    DownloadResult download_files();
    DownloadResult download(const std::shared_ptr<OpenDataArchiveFile>& file);
    std::filesystem::path download_target_path(const std::string& link) const;
    std::string verify_md5(const std::filesystem::path& path);
    void free_curl_handle();
    bool downloads_allowed();
    bool throttle_download();
    void send_download_summary(const std::shared_ptr<OpenDataArchiveFile>& file, CURLcode curl_result,
                               long http_code, std::uint64_t partial_bytes, const std::string& md5);
    bool invoke_throttle_function(const std::string& message_json, bool* accepted);
    std::string message_id();
    void download_heartbeat_func();
    // Ends the heartbeat (after its closing message) and joins it; nothing when none runs.
    void stop_heartbeat();
    void disk_monitor_thread_func();

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<const ConfigStruct> config;
    std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
    std::mutex running_mutex;
    std::atomic<bool> running{false};
    std::thread job_thread;
    std::mutex stage_mutex;
    DownloadContext download_context;
    std::shared_ptr<Tiler0> tiler0;
    std::shared_ptr<Tile0Merger> merger;
    std::shared_ptr<TilerN> tilerN;
    CURL* curl_handle = nullptr;
    std::thread monitor_thread;
    std::mutex monitor_mutex;
    std::condition_variable monitor_cv;
    std::thread heartbeat_thread;
    std::atomic<bool> heartbeat_active{false};
    std::condition_variable heartbeat_cv;
    std::mutex heartbeat_mutex;
    std::atomic<std::chrono::milliseconds> heartbeat_interval{std::chrono::seconds(45)};
    std::atomic<std::chrono::milliseconds> stage_pause{std::chrono::seconds(1)};
    std::filesystem::path download_dir;
    LocalBackendConfig local_backend;
    // Held by the job thread from before the job's first write in the prep folder until the job ends.
    std::unique_ptr<PrepFolderLock> prep_lock;
};

}  // namespace telmora
