#pragma once
// Reaches the Engine's steps from tests: a job set up without its thread, and the
// download step or one attempt called directly on the test's thread.

#include "server/engine/engine.h"
#include "server/engine/local_collection_key.h"

namespace telmora {

class EngineTestAccess {
public:
    // The job set-up of start (the disk monitor included), without the job thread.
    static void set_up_job(Engine& engine, const ODAFileSet& selection, const JobParams& options) {
        engine.running = true;
        engine.stop_reason = StopReason::CONTINUE;
        engine.set_up_job(selection, options);
    }
    static std::int32_t get_stage_from_checkpoint(Engine& engine, std::shared_ptr<TMCMetadata>& metadata) {
        return engine.get_stage_from_checkpoint(metadata);
    }
    static DownloadResult download_files(Engine& engine) { return engine.download_files(); }
    // As a local-only job that keyed the collection earlier: its key file in the prep folder.
    static void keep_local_key(Engine& engine, const TMCMetadata& record) { save_local_key(engine.prep_dir, record); }
    static void gen_and_save_encryption_key(Engine& engine, const std::shared_ptr<TMCMetadata>& metadata) {
        engine.gen_and_save_encryption_key(metadata);
    }
    static bool load_existing_encryption_key(Engine& engine, const std::shared_ptr<TMCMetadata>& metadata) {
        return engine.load_existing_encryption_key(metadata);
    }
    static void initialize_tmc_metadata(Engine& engine, const JobParams& job, const std::filesystem::path& downloads,
                                        PrepProgress& progress, const std::shared_ptr<TMCMetadata>& metadata,
                                        bool skip_stage_one) {
        engine.initialize_tmc_metadata(job, downloads, progress, metadata, skip_stage_one);
    }
    static void print_collection_info(Engine& engine, const std::shared_ptr<TMCMetadata>& metadata) {
        engine.print_collection_info(metadata);
    }
    static std::shared_ptr<TMCMetadata> create_tmc_metadata(Engine& engine, JobParams& job) {
        return engine.create_tmc_metadata(job);
    }
    static void job_identity(Engine& engine, JobParams& job) { engine.job_identity(job); }
    static void finalize_and_cleanup(Engine& engine, const std::shared_ptr<TMCMetadata>& metadata) {
        engine.finalize_and_cleanup(metadata);
    }
    // Ends the set-up job so the monitor stops.
    static void finish(Engine& engine) { engine.clear_running(); }
    static const std::filesystem::path& download_dir(const Engine& engine) { return engine.download_dir; }
};

}  // namespace telmora
