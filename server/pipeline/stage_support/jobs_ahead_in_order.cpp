/*
 * Keeps a sliding window of pool jobs ahead of a consumer on the calling thread, with one future
 * per index, so results are taken in order whatever order the jobs finish in.
 */
#include "server/pipeline/stage_support/jobs_ahead_in_order.h"

#include <algorithm>
#include <future>
#include <vector>

namespace telmora {

void run_jobs_ahead_in_order(WorkerPool& pool, std::size_t count, std::size_t ahead,
                             const std::function<void(std::size_t)>& job,
                             const std::function<void(std::size_t)>& consume, StageClock* clock,
                             StageClock::Phase waitPhase) {
    std::vector<std::future<void>> jobs(count);
    std::size_t submitted = 0;
    const auto submitUpTo = [&](std::size_t end) {
        for (; submitted < std::min(end, count); ++submitted) {
            const std::size_t i = submitted;
            jobs[i] = pool.submit([&job, i] { job(i); });
        }
    };
    try {
        submitUpTo(ahead);
        for (std::size_t i = 0; i < count; ++i) {
            {
                StagePhase waiting(clock, waitPhase);
                jobs[i].get();
            }
            // Refills before consuming, so the helpers stay busy meanwhile: with `ahead` 2, job 2
            // is submitted once job 0 is done.
            submitUpTo(i + 1 + ahead);
            consume(i);
        }
    } catch (...) {
        for (auto& running : jobs) {
            // Futures already taken by get, or never submitted, are not valid and are skipped.
            if (running.valid()) running.wait();
        }
        throw;
    }
}

}  // namespace telmora
