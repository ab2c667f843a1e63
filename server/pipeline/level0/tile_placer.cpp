#include "server/pipeline/level0/tile_placer.h"

#include <algorithm>
#include <future>
#include <map>
#include <utility>

namespace telmora {

TilePlacer::TilePlacer(std::size_t threads, std::size_t maxBatches, bool copyBatches)
    : workers_(threads == 0 ? 1 : threads), maxBatches_(maxBatches == 0 ? 1 : maxBatches), copyBatches_(copyBatches) {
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
        changed_.wait(lock, [this] { return queue_.size() + placing_ < maxBatches_; });
        if (copyBatches_ && !spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (copyBatches_) {
        // The batch's own matrices are refilled by the next rows as soon as this returns.
        power.copyTo(batch.power);
        mask.copyTo(batch.mask);
    } else {
        batch.power = power;
        batch.mask = mask;
    }
    batch.tasks = std::move(tasks);
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(batch));
    }
    changed_.notify_all();
}

void TilePlacer::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && placing_ == 0; });
    if (failure_) {
        std::exception_ptr failure = std::exchange(failure_, nullptr);
        std::rethrow_exception(failure);
    }
}

void TilePlacer::run() {
    std::vector<Batch> batches;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            // Every batch waiting now: one hand-over to the helpers for all of them.
            while (!queue_.empty()) {
                batches.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            placing_ = batches.size();
        }
        std::exception_ptr failure;
        try {
            place(batches);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            if (failure && !failure_) failure_ = failure;
            for (auto& batch : batches) {
                batch.tasks.clear();  // the tiles are the plane's again
                if (copyBatches_) {
                    spare_.push_back(std::move(batch));
                }
            }
            placing_ = 0;
        }
        batches.clear();
        changed_.notify_all();
    }
}

void TilePlacer::place(std::vector<Batch>& batches) {
    // Each tile's shares, in the order of the batches: a tile takes its batches one after the
    // other, whichever helper places it.
    struct Share {
        const Batch* batch;
        const Task* task;
    };
    std::vector<std::vector<Share>> tiles;
    std::map<const Tile0*, std::size_t> indexOf;
    for (const Batch& batch : batches) {
        for (const Task& task : batch.tasks) {
            const auto [at, added] = indexOf.emplace(task.tile.get(), tiles.size());
            if (added) tiles.emplace_back();
            tiles[at->second].push_back({&batch, &task});
        }
    }
    // A tile's share of a batch takes microseconds: one job per worker, each placing a run
    // of tiles, keeps the hand-over and wake-up costs from outweighing the work.
    const std::size_t count = tiles.size();
    const std::size_t groups = std::min(count, workers_.size());
    std::vector<std::future<void>> jobs;
    jobs.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = count * g / groups;
        const std::size_t last = count * (g + 1) / groups;
        jobs.push_back(workers_.submit([&tiles, first, last] {
            thread_local cv::Mat scratchPower;
            thread_local cv::Mat scratchMask;
            // Every tile takes its shares even when another fails; the first failure is raised.
            std::exception_ptr failure;
            for (std::size_t i = first; i < last; ++i) {
                for (const Share& share : tiles[i]) {
                    const Task& task = *share.task;
                    try {
                        if (task.clear) task.tile->clearPixels();
                        if (task.placement.adds) {
                            task.tile->place(share.batch->power, share.batch->mask, task.placement, scratchPower,
                                             scratchMask);
                        }
                    } catch (...) {
                        if (!failure) failure = std::current_exception();
                    }
                }
            }
            if (failure) std::rethrow_exception(failure);
        }));
    }
    wait_all(jobs);
}

}  // namespace telmora
