#include "common/cloud/log_uploader.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace telmora {

LogUploader::LogUploader(UploadFunction upload, std::size_t max_waiting, std::shared_ptr<std::atomic<bool>> cancel)
    : upload_(std::move(upload)), max_waiting_(max_waiting == 0 ? 1 : max_waiting), cancel_(std::move(cancel)) {}

LogUploader::~LogUploader() {
    shutdown();
}

void LogUploader::enqueue(std::string text, std::shared_ptr<AnonAwsAuthenticator> authenticator) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        ++dropped_;
        // After shutdown no worker is left to release it; the sink that calls here
        // still holds its own reference, so this is never the last one.
        return;
    }
    if (waiting_.size() >= max_waiting_) {
        retired_.push_back(std::move(waiting_.front().authenticator));
        waiting_.pop_front();
        ++dropped_;
    }
    waiting_.push_back(Job{std::move(text), std::move(authenticator)});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    wake_.notify_one();
}

bool LogUploader::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return waiting_.empty() && !busy_; });
}

void LogUploader::shutdown(std::chrono::milliseconds grace) {
    std::thread worker;
    {
        std::unique_lock lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            give_up_at_ = std::chrono::steady_clock::now() + grace;
        }
        wake_.notify_all();
        // The grace also bounds an upload in flight: past it, the request is cut short.
        idle_.wait_until(lock, give_up_at_, [this] { return waiting_.empty() && !busy_; });
        if (cancel_) cancel_->store(true);
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
}

std::size_t LogUploader::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LogUploader::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty() || !retired_.empty(); });
        if (!retired_.empty()) {
            auto retired = std::move(retired_);
            retired_.clear();
            lock.unlock();
            retired.clear();
            lock.lock();
            continue;
        }
        if (stopping_ && std::chrono::steady_clock::now() >= give_up_at_) {
            dropped_ += waiting_.size();
            waiting_.clear();
        }
        if (waiting_.empty()) {
            idle_.notify_all();
            if (stopping_) return;
            continue;
        }
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            if (job.authenticator) upload_(job.text, *job.authenticator);
        } catch (const std::exception& e) {
            // The default logger carries no upload sink, so this cannot start another upload.
            spdlog::default_logger()->warn("Log upload failed: {}", e.what());
        }
        job = Job{};  // the authenticator reference goes before the lock is taken again
        lock.lock();
        busy_ = false;
        if (waiting_.empty()) idle_.notify_all();
    }
}

}  // namespace telmora
