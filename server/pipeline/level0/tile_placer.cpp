#include "server/pipeline/level0/tile_placer.h"

#include <algorithm>
#include <future>
#include <utility>

namespace telmora {

TilePlacer::TilePlacer(std::size_t threads, std::size_t maxBatches)
    : workers_(threads == 0 ? 1 : threads), maxBatches_(maxBatches == 0 ? 1 : maxBatches) {
    dispatcher_ = std::thread([this] { run(); });
}

TilePlacer::~TilePlacer() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    dispatcher_.join();
}

void TilePlacer::submit(const cv::Mat& power, const cv::Mat& mask, std::vector<Task> tasks) {
    Batch batch;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() + (placing_ ? 1 : 0) < maxBatches_; });
        if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The batch's own matrices are refilled by the next rows as soon as this returns.
    power.copyTo(batch.power);
    mask.copyTo(batch.mask);
    batch.tasks = std::move(tasks);
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(batch));
    }
    changed_.notify_all();
}

void TilePlacer::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !placing_; });
    if (failure_) {
        std::exception_ptr failure = std::exchange(failure_, nullptr);
        std::rethrow_exception(failure);
    }
}

void TilePlacer::run() {
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch = std::move(queue_.front());
            queue_.pop_front();
            placing_ = true;
        }
        std::exception_ptr failure;
        try {
            place(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        batch.tasks.clear();  // the tiles are the plane's again
        {
            const std::lock_guard lock(mutex_);
            if (failure && !failure_) failure_ = failure;
            spare_.push_back(std::move(batch));
            placing_ = false;
        }
        changed_.notify_all();
    }
}

void TilePlacer::place(Batch& batch) {
    // A tile's share of a batch takes microseconds: one job per worker, each placing a run
    // of tiles, keeps the hand-over and wake-up costs from outweighing the work.
    const std::size_t count = batch.tasks.size();
    const std::size_t groups = std::min(count, workers_.size());
    std::vector<std::future<void>> jobs;
    jobs.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = count * g / groups;
        const std::size_t last = count * (g + 1) / groups;
        jobs.push_back(workers_.submit([&batch, first, last] {
            thread_local cv::Mat scratchPower;
            thread_local cv::Mat scratchMask;
            // Every tile takes its share even when another fails; the first failure is raised.
            std::exception_ptr failure;
            for (std::size_t i = first; i < last; ++i) {
                const Task& task = batch.tasks[i];
                try {
                    if (task.clear) task.tile->clearPixels();
                    if (task.placement.adds) {
                        task.tile->place(batch.power, batch.mask, task.placement, scratchPower, scratchMask);
                    }
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
        }));
    }
    wait_all(jobs);
}

}  // namespace telmora
