/*
 * Threads share two queues under one mutex: push wraps a job in a packaged task, queues it and
 * wakes one thread, and run takes urgent tasks first. The destructor sets a flag and joins the
 * threads once both queues have drained.
 */
#include "server/pipeline/stage_support/worker_pool.h"

#include <exception>

namespace telmora {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

std::future<void> WorkerPool::submit(std::function<void()> job) { return push(std::move(job), false); }

std::future<void> WorkerPool::submit_urgent(std::function<void()> job) { return push(std::move(job), true); }

std::future<void> WorkerPool::push(std::function<void()> job, bool urgent) {
    std::packaged_task<void()> task(std::move(job));
    // Taken before the task moves into the queue, as a moved-from task has no future to give.
    std::future<void> done = task.get_future();
    {
        std::lock_guard lock(mutex_);
        (urgent ? urgent_ : jobs_).push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
}

void WorkerPool::run() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !urgent_.empty() || !jobs_.empty(); });
            auto& queue = !urgent_.empty() ? urgent_ : jobs_;
            // Both queues are empty here, so the wake came from closing_; jobs queued before it
            // still run.
            if (queue.empty()) return;
            task = std::move(queue.front());
            queue.pop_front();
        }
        task();  // an exception is stored in the job's future
    }
}

void wait_all(std::vector<std::future<void>>& futures) {
    std::exception_ptr failure;
    for (auto& future : futures) {
        // get() on an invalid future is undefined, and get() itself leaves a future invalid.
        if (!future.valid()) continue;
        try {
            future.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace telmora
