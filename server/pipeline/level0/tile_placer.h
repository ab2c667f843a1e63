#pragma once
// Places batches of spectrum rows onto level-0 tiles on helper threads, so that the stage's
// own thread goes on with the spectrum of the next batch. Batches are placed in the order
// they were handed over, each batch's tiles in parallel; a caller that reads or hands on
// the tiles first waits for everything handed over (drain).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "server/pipeline/level0/tile0.h"
#include "server/pipeline/stage_support/worker_pool.h"

namespace telmora {

class TilePlacer {
public:
    // One tile's share of a batch: cleared first when `clear` (a tile new to the row).
    struct Task {
        std::shared_ptr<Tile0> tile;
        bool clear = false;
        Tile0::Placement placement;
    };

    // `threads` place tiles; at most `maxBatches` batches (each a copy of its rows) wait.
    TilePlacer(std::size_t threads, std::size_t maxBatches);
    // Places what was handed over, then joins the threads.
    ~TilePlacer();
    TilePlacer(const TilePlacer&) = delete;
    TilePlacer& operator=(const TilePlacer&) = delete;

    // Copies `power` and `mask` (the batch's rows) and queues the tasks; waits while
    // `maxBatches` batches are queued.
    void submit(const cv::Mat& power, const cv::Mat& mask, std::vector<Task> tasks);
    // Waits until every batch handed over is placed; raises the first failure since the last drain.
    void drain();

private:
    struct Batch {
        cv::Mat power;
        cv::Mat mask;
        std::vector<Task> tasks;
    };
    void run();
    void place(Batch& batch);

    WorkerPool workers_;
    std::size_t maxBatches_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    std::vector<Batch> spare_;  // buffers of placed batches, reused
    bool placing_ = false;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread dispatcher_;
};

}  // namespace telmora
