#pragma once
// Jobs run on helper threads a bounded distance ahead of a consumer that takes their
// results in order: tile writers encode tiles ahead while appending them in key order.

#include <cstddef>
#include <functional>

#include "server/pipeline/stage_support/stage_clock.h"
#include "server/pipeline/stage_support/worker_pool.h"

namespace telmora {

// Runs job(i) for every i in [0, count) on `pool`, at most `ahead` beyond the one being
// consumed, and consume(i) on the calling thread in order as each finishes. Waits for a
// job count as `waitPhase` on `clock` (null: not booked). On a failure the jobs still
// running finish before it is raised, since they use the caller's data.
void run_jobs_ahead_in_order(WorkerPool& pool, std::size_t count, std::size_t ahead,
                             const std::function<void(std::size_t)>& job,
                             const std::function<void(std::size_t)>& consume, StageClock* clock,
                             StageClock::Phase waitPhase);

}  // namespace telmora
