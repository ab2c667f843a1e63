#pragma once
// Reaches the Engine's steps from tests: a job set up without its thread, and the
// download step or one attempt called directly on the test's thread.

#include "server/engine/engine.h"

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
    // Ends the set-up job so the monitor stops.
    static void finish(Engine& engine) { engine.clear_running(); }
    static const std::filesystem::path& download_dir(const Engine& engine) { return engine.download_dir; }
};

}  // namespace telmora
