// The three tiling stages as the job runs them: each stage object lives only while its
// stage runs, so a stop request reaches it, and one made after a stop ends at its first poll.

#include "server/engine/engine.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/level0/tiler0.h"
#include "server/pipeline/pyramid/tiler_n.h"

namespace telmora {

namespace {

// Holds the stage object in the Engine's slot while `process` runs and empties the slot
// afterwards, also when `process` throws.
template <class Stage>
class StageSlot {
public:
    StageSlot(std::mutex& mutex, std::shared_ptr<Stage>& slot, std::shared_ptr<Stage> stage,
              const std::atomic<StopReason>& stop_reason)
        : mutex_(mutex), slot_(slot), stage_(std::move(stage)) {
        std::lock_guard lock(mutex_);
        slot_ = stage_;
        // Under the lock that request_stop takes, so no request falls between the check and the slot.
        if (stop_reason != StopReason::CONTINUE) stage_->request_stop();
    }
    ~StageSlot() {
        std::lock_guard lock(mutex_);
        slot_.reset();
    }
    StageSlot(const StageSlot&) = delete;
    StageSlot& operator=(const StageSlot&) = delete;
    Stage& operator*() const { return *stage_; }

private:
    std::mutex& mutex_;
    std::shared_ptr<Stage>& slot_;
    std::shared_ptr<Stage> stage_;
};

}  // namespace

void Engine::process_level_0(const std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::process_level_0()");
    StageSlot<Tiler0> slot(stage_mutex, tiler0,
                           std::make_shared<Tiler0>(download_dir.string(), prep_dir, metadata, false, -1.0f, true),
                           stop_reason);
    (*slot).process(progress_stage1);
    logger->debug("Engine::process_level_0() complete");
}

void Engine::process_level_0_merge(const std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::process_level_0_merge()");
    StageSlot<Tile0Merger> slot(stage_mutex, merger, std::make_shared<Tile0Merger>(prep_dir, prep_dir, metadata),
                                stop_reason);
    (*slot).process(progress_stage2);
}

void Engine::process_level_N(const std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::process_level_N()");
    StageSlot<TilerN> slot(stage_mutex, tilerN, std::make_shared<TilerN>(metadata, prep_dir, -1.0f),
                           stop_reason);
    (*slot).process(progress_stage3);
}

}  // namespace telmora
