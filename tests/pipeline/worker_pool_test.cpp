/*
 * Checks three promises of the worker pool: urgent jobs overtake queued ones, wait_all outlasts a
 * failed job, and destruction drains the queue. Jobs write into locals of the test, which are read
 * only after wait_all or the pool's destructor has returned.
 */
#include "server/pipeline/stage_support/worker_pool.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

TEST(WorkerPool, UrgentJobsOvertakeQueuedOnesAndOrderHoldsWithinEach) {
    WorkerPool pool(1);
    // Keeps the single thread blocked until jobs 1 to 4 are all queued; otherwise job 1 could run
    // before job 3 is even submitted.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    const auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            order.push_back(id);
        };
    };
    std::vector<std::future<void>> done;
    done.push_back(pool.submit([gate] { gate.wait(); }));  // holds the only thread
    done.push_back(pool.submit(record(1)));
    done.push_back(pool.submit(record(2)));
    done.push_back(pool.submit_urgent(record(3)));
    done.push_back(pool.submit_urgent(record(4)));
    release.set_value();
    wait_all(done);
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1, 2}));
}

TEST(WorkerPool, WaitAllWaitsForEveryJobAndRethrowsTheFirstFailure) {
    WorkerPool pool(3);
    std::atomic<int> finished{0};
    std::vector<std::future<void>> done;
    done.push_back(pool.submit([] { throw std::runtime_error("first"); }));
    for (int i = 0; i < 20; ++i) done.push_back(pool.submit([&finished] { finished.fetch_add(1); }));
    done.push_back(pool.submit_urgent([] { throw std::logic_error("second"); }));
    // std::logic_error does not derive from std::runtime_error, so rethrowing the second failure
    // would not pass.
    EXPECT_THROW(wait_all(done), std::runtime_error);
    EXPECT_EQ(finished.load(), 20);
}

TEST(WorkerPool, DestructionFinishesTheQueuedJobs) {
    std::atomic<int> finished{0};
    {
        WorkerPool pool(2);
        // The futures are dropped, so the count relies on the pool's destructor.
        for (int i = 0; i < 50; ++i) pool.submit([&finished] { finished.fetch_add(1); });
    }
    EXPECT_EQ(finished.load(), 50);
}

}  // namespace
}  // namespace telmora
