#pragma once
// A fixed set of helper threads running submitted jobs in submission order, urgent jobs
// (those others wait on) before the rest. Each job's
// result (or exception) comes back through its future; the destructor finishes the jobs
// already queued and joins the threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace telmora {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::future<void> submit(std::function<void()> job);
    std::future<void> submit_urgent(std::function<void()> job);
    std::size_t size() const { return threads_.size(); }

private:
    void run();
    std::future<void> push(std::function<void()> job, bool urgent);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> urgent_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Waits for every future (also after a failure) and rethrows the first exception.
void wait_all(std::vector<std::future<void>>& futures);

}  // namespace telmora
