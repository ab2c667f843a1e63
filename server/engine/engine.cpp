/*
 * Drives one job at a time from raw files to a finished collection. start() claims `running` on
 * the caller's thread, fills the job's records and starts the disk monitor, then hands over to a
 * job thread that locks the prep folder, looks for a checkpoint, downloads, and runs the stages
 * that the checkpoint does not cover. State and step changes go through set_state() and
 * set_stage(), which also refresh the progress item. request_stop() only leaves a reason and
 * raises flags; the job thread turns the reason into a final state. That state must be set before
 * clear_running(), because a new job may start from then on.
 */
#include "server/engine/engine.h"

#include <chrono>
#include <stdexcept>

#include "common/config.h"
#include "common/logging.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/object_name.h"
#include "server/engine/engine_checkpoints.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/level0/tiler0.h"
#include "server/pipeline/pyramid/tiler_n.h"

namespace telmora {

namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Shown with the exception's message on a second line; kUnknownErrorText stands alone, since a
// thrown object that is no std::exception offers no message.
constexpr const char* kErrorText =
    "An error occurred. If alpha logging is enabled, then details are being sent to the Telmora team to fix it. "
    "Thanks for your patience. If you can, please post additional details about what you were doing on the "
    "Telmora community chat channel. Thanks for your help!";
constexpr const char* kUnknownErrorText =
    "An unknown error occurred. If alpha logging is enabled, then some details are being sent to the Telmora team "
    "to fix it. Please post additional details or a screenshot on the Telmora community chat channel. Thanks for "
    "your help!";

}  // namespace

Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator_) {
    authenticator = std::move(authenticator_);
    progress_logger = named_logger_or_silent("EngineProgress");
    logger = named_logger_or_silent("Engine");
    const std::int64_t now = now_seconds();
    progress_download.start_time = now;
    progress_verify.start_time = now;
    progress_stage1.start_time = now;
    progress_stage2.start_time = now;
    progress_stage3.start_time = now;
    progress_finalize.start_time = now;
    logger->debug("Engine()");
}

// The order matters: the job thread is stopped and joined first, its end clears `running` and so
// releases the disk monitor, and the curl handle is freed only when no transfer can be using it. A
// std::thread destroyed while still joinable would terminate the process.
Engine::~Engine() {
    logger->debug("~Engine()");
    request_stop(StopReason::ENGINE_DESTRUCT);
    if (job_thread.joinable()) job_thread.join();
    if (monitor_thread.joinable()) monitor_thread.join();
    stop_heartbeat();
    free_curl_handle();
    authenticator.reset();
}

bool Engine::start(const ODAFileSet& selection, const JobParams& options) {
    logger->debug("Engine::start()");
    {
        // Makes the test and the claim of `running` one step, so two callers cannot both start a
        // job. clear_running() does not take this mutex, so a job can end while a caller holds it.
        std::lock_guard lock(running_mutex);
        if (running) {
            logger->info("Engine::start() already running");
            return false;
        }
        // Both end by themselves once `running` is clear.
        if (job_thread.joinable()) job_thread.join();
        // A finished thread stays joinable until it is joined, and assigning a new thread to a
        // joinable one terminates the process.
        if (monitor_thread.joinable()) monitor_thread.join();
        // Set before set_up_job() starts the disk monitor, which ends as soon as it finds
        // `running` clear.
        running = true;
    }
    // A reason left by the previous job would make stopped_after_stage() end this one after its
    // first stage.
    stop_reason = StopReason::CONTINUE;
    try {
        set_up_job(selection, options);
        // Started last, so the job thread finds the configuration, folders and job record
        // complete.
        job_thread = std::thread(&Engine::engine_thread_func, this);
    } catch (...) {
        // The disk monitor may already run when a later set-up step or the thread start throws;
        // this wakes it to end, and the next start() or the destructor joins it.
        clear_running();
        throw;
    }
    logger->debug("Engine::start() complete");
    return true;
}

// Checks the selection and the backend index before it touches the disk, then resets what the
// previous job left in the records. Whatever it throws reaches the caller through start().
void Engine::set_up_job(const ODAFileSet& selection, const JobParams& options) {
    config = Config::config_struct();
    if (selection.empty()) throw std::runtime_error("Cannot start a job without raw files");
    // The selection's object names the collection; checked before any folder or file is made.
    for (const auto& file : selection) {
        if (const std::string fault = object_name_fault(file->object); !fault.empty())
            throw InvalidObjectName(fmt::format("Raw file {} cannot be processed: {}", file->file_name(), fault));
    }

    const auto& backends = config->server.local_backends;
    const std::int32_t index = config->server.current_local_backend;
    // With two backends only 0 and 1 pass; an empty list refuses every index.
    if (index < 0 || static_cast<std::size_t>(index) >= backends.size())
        throw std::runtime_error(fmt::format(
            "The current local backend {} is not one of the {} configured local backends", index, backends.size()));
    local_backend = backends[static_cast<std::size_t>(index)];
    local_backend.create_directories();
    download_dir = local_backend.downloads_path();

    monitor_thread = std::thread(&Engine::disk_monitor_thread_func, this);

    const std::int64_t now = now_seconds();
    {
        // The records outlive a job, so each is put back before the new job can be shown with old
        // figures.
        std::lock_guard lock(state_mutex);
        state = EngineState::NOT_STARTED;
        stage = EngineStage::DOWNLOAD;
        error_text.clear();
        progress_download.download_id = 0;
        progress_download.file_index = -1;
        progress_download.total_bytes = 0;
        progress_download.bytes_done = 0;
        progress_download.elapsed = 0;
        progress_download.rate = 0.0;
        progress_download.start_time = now;
        progress_verify.file_index = 0;
        progress_verify.percent = 0.0;
        progress_verify.elapsed = 0;
        progress_verify.start_time = now;
        progress_prep.file_index = -1;
        progress_prep.total_area = 0.0;
        for (auto* p : {&progress_stage1, &progress_stage2, &progress_stage3}) {
            p->done = false;
            p->value = 0.0;
            p->checkpoints = 0;
            p->stopped = false;
            p->elapsed = 0;
            p->start_time = now;
        }
        progress_finalize.file_index = 0;
        progress_finalize.file_count = 0;
        progress_finalize.elapsed = 0;
        progress_finalize.start_time = now;
    }

    // Held until the function returns, so job_identity() must not lock state_mutex itself: the
    // mutex is not recursive. The new job is built in `next`, so a throw from job_identity()
    // leaves the previous `job` whole.
    std::lock_guard lock(state_mutex);
    JobParams next;
    // Only the user's options are copied. The files come from `selection`, and the identity is
    // worked out afresh instead of being taken over from `options`.
    next.swap_iq = options.swap_iq;
    next.inv_chan_order = options.inv_chan_order;
    next.enable_iq = options.enable_iq;
    next.download_only = options.download_only;
    next.desired_bin_size = options.desired_bin_size;
    next.force_clean = options.force_clean;
    next.limit_num_ffts = options.limit_num_ffts;
    next.files = selection;
    job_identity(next);
    job = std::move(next);
    // Counts every selected file, also those already on disk: files of 3 and 5 bytes give a total
    // of 8 even if the first needs no transfer.
    std::uint64_t total = 0;
    for (const auto& file : job.files) total += file->size_bytes;
    progress_download.total_bytes = total;
    start_time = now_seconds();
    basename.clear();
    resumed_from.clear();
    prep_dir = local_backend.prep_path().string();
    public_dir = local_backend.public_path().string();
}

void Engine::request_stop(StopReason reason) {
    logger->debug("Engine::request_stop({})", stop_reason_name(reason));
    // Stored before the flags are raised, so work that ends early because of a flag finds the
    // reason already in place. The last request wins until start() resets it.
    stop_reason.exchange(reason);
    {
        std::lock_guard lock(stage_mutex);
        // Only the flag: the transfer's own callbacks end it, so the handle is never
        // touched from this thread.
        download_context.abort = true;
        if (tiler0) tiler0->request_stop();
        if (merger) merger->request_stop();
        if (tilerN) tilerN->request_stop();
    }
    logger->debug("Engine::request_stop() complete");
}

// The job's last act on shared state. It also serves a failed start(), where no lock has been
// taken and the reset does nothing.
void Engine::clear_running() {
    // Released before `running` clears: whoever saw the job end may start the next one at once.
    prep_lock.reset();
    {
        // Changing the flag under the monitor's mutex keeps the wake-up from falling between a
        // waiter's test of `running` and its wait.
        std::lock_guard lock(monitor_mutex);
        running = false;
    }
    monitor_cv.notify_all();
}

// Compares and reads under one lock, so the pair belongs together. While stage TWO runs, asking
// for TWO gives RUNNING and asking for ONE gives IDLE, although ONE is finished.
EngineState Engine::stage_state(EngineStage which) {
    std::lock_guard lock(state_mutex);
    return which == stage ? state : EngineState::IDLE;
}

void Engine::set_stage(EngineStage next) {
    // A step's clock starts as its line starts to run, before the pause that precedes some
    // steps: else the line would show the job's time until the step stamped its own.
    const auto start_clock = [now = now_seconds()](auto& progress) {
        progress.start_time = now;
        progress.elapsed = 0;
    };
    switch (next) {
        case EngineStage::ONE: start_clock(progress_stage1); break;
        case EngineStage::TWO: start_clock(progress_stage2); break;
        case EngineStage::THREE: start_clock(progress_stage3); break;
        case EngineStage::FINALIZE: start_clock(progress_finalize); break;
        // DOWNLOAD and PREP get no new clock here.
        default: break;
    }
    {
        std::lock_guard lock(state_mutex);
        stage = next;
    }
    // Called after the lock is released, so a slow cloud write does not block readers of the
    // state.
    update_progress_item();
}

void Engine::set_state(EngineState next) {
    {
        std::lock_guard lock(state_mutex);
        state = next;
    }
    update_progress_item();
}

void Engine::set_error_text(const std::string& text) {
    std::lock_guard lock(state_mutex);
    error_text = text;
}

EngineState Engine::current_state() {
    std::lock_guard lock(state_mutex);
    return state;
}

EngineStage Engine::current_stage() {
    std::lock_guard lock(state_mutex);
    return stage;
}

std::string Engine::current_error_text() {
    std::lock_guard lock(state_mutex);
    return error_text;
}

// Nothing may be thrown out of a thread's function, or the process terminates; hence the final
// catch-all. Returns inside the try block have already called clear_running(), directly or through
// stopped_after_stage().
void Engine::engine_thread_func() {
    try {
        logger->debug("Engine::engine_thread_func()");
        auto metadata = create_tmc_metadata(job);
        bool force = false;
        bool download_only = false;
        std::string prep;
        {
            std::lock_guard lock(state_mutex);
            basename = metadata->basename;
            force = job.force_clean;
            download_only = job.download_only;
            prep = prep_dir;
        }
        // Taken before the clean-up and the checkpoint lookup, so neither can meet files that
        // another job is still writing. If the folder is busy, the constructor's PrepFolderBusy
        // skips everything below.
        prep_lock = std::make_unique<PrepFolderLock>(prep);
        if (force) {
            logger->info("Cleaning prep directory of old {} files", metadata->basename);
            force_clean(prep, metadata->basename);
        }
        // May replace `metadata` by the stored record, which is why `job.metadata` is set only
        // afterwards.
        const std::int32_t kind = get_stage_from_checkpoint(metadata);
        {
            std::lock_guard lock(state_mutex);
            job.metadata = metadata;
            resumed_from = resumed_from_text(kind);
        }
        set_state(EngineState::RUNNING);
        set_stage(EngineStage::PREP);
        // kNoCheckpoint is the smallest 32-bit value, so it lies below every kind. A resumed job
        // already has its key from the lookup and must keep it to read its files.
        if (kind < static_cast<std::int32_t>(CheckpointKind::PrepTmc)) {
            logger->info("Starting with no checkpoint");
            gen_and_save_encryption_key(metadata);
        }

        set_stage(EngineStage::DOWNLOAD);
        // Runs on a resume too, because the collection's extent is taken from the raw files
        // afterwards.
        const DownloadResult result = download_files();
        if (result != DownloadResult::SUCCESS) {
            // A low disk wins over every download result.
            if (stop_reason == StopReason::LOW_DISK_SPACE) {
                set_state(EngineState::LOW_DISK_SPACE);
                logger->info("Low disk space detected");
            } else if (result == DownloadResult::STOPPED) {
                set_state(EngineState::STOPPED);
                logger->info("Download stopped");
            } else if (result == DownloadResult::PREVENTED) {
                set_state(EngineState::PREVENT_VUV_DOWNLOADS);
                logger->info("Prevent vuv downloads switch");
            } else if (result == DownloadResult::THROTTLED) {
                set_state(EngineState::THROTTLE_VUV_DOWNLOADS);
                logger->info("Max concurrent downloads reached");
            } else {
                // Left for size, MD5, transfer and HTTP failures.
                set_state(EngineState::FAILED);
                logger->error("Download failed");
            }
            clear_running();
            return;
        }
        // A fresh job has its key and PrepTmc checkpoint on disk by now, so a later full run can
        // pick them up.
        if (download_only) {
            logger->info("Processing disabled. Download completed.");
            set_state(EngineState::COMPLETED);
            clear_running();
            return;
        }

        set_stage(EngineStage::PREP);
        initialize_tmc_metadata(job, download_dir, progress_prep, metadata, kind > 0);
        print_collection_info(metadata);

        set_stage(EngineStage::ONE);
        // Each stage is skipped when `kind` exceeds its own threshold: kind 2 skips ONE and TWO
        // and runs THREE, while kNoCheckpoint skips none.
        if (kind > 0) {
            // This stage's full value is the collection's area, not 100 as in the next two, so it
            // is read after the prep step.
            progress_stage1.value = progress_prep.total_area.load();
            progress_stage1.done = true;
        } else {
            process_level_0(metadata);
        }
        if (stopped_after_stage()) return;

        set_stage(EngineStage::TWO);
        pause_before_stage();
        if (kind > 1) {
            progress_stage2.value = 100.0;
            progress_stage2.done = true;
        } else {
            process_level_0_merge(metadata);
        }
        if (stopped_after_stage()) return;

        set_stage(EngineStage::THREE);
        pause_before_stage();
        if (kind > 2) {
            progress_stage3.value = 100.0;
            progress_stage3.done = true;
        } else {
            process_level_N(metadata);
        }
        if (stopped_after_stage()) return;

        set_stage(EngineStage::FINALIZE);
        pause_before_stage();
        finalize_and_cleanup(metadata);

        set_state(EngineState::COMPLETED);
        clear_running();
        logger->debug("Engine::engine_thread_func() complete");
    } catch (const PrepFolderBusy& e) {
        // Not a fault to report: the message alone tells the user what to do.
        logger->warn("{}", e.what());
        // Set before the state, so whoever sees FAILED can already read the reason.
        set_error_text(e.what());
        set_state(EngineState::FAILED);
        clear_running();
    } catch (const std::exception& e) {
        logger->error("Engine::engine_thread_func() exception: {}", e.what());
        set_state(EngineState::FAILED);
        // The cause follows the generic text, so the user can tell a bad file from a bad setting.
        set_error_text(fmt::format("{}\n{}", kErrorText, e.what()));
        clear_running();
    } catch (...) {
        logger->error("Engine::engine_thread_func() unknown error");
        set_state(EngineState::FAILED);
        set_error_text(kUnknownErrorText);
        clear_running();
    }
}

bool Engine::stopped_after_stage() {
    // Read once, so a second request arriving meanwhile cannot split the decision.
    const StopReason reason = stop_reason;
    if (reason == StopReason::CONTINUE) return false;
    if (reason == StopReason::LOW_DISK_SPACE) {
        set_state(EngineState::LOW_DISK_SPACE);
        logger->info("Low disk space detected");
    } else {
        logger->info("Processing stopped");
        set_state(EngineState::STOPPED);
    }
    clear_running();
    return true;
}

// A stop request does not shorten this sleep; it takes effect in the stage that follows or in the
// check after it.
void Engine::pause_before_stage() { std::this_thread::sleep_for(stage_pause.load()); }

}  // namespace telmora
