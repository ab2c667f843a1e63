#pragma once
// One background worker that sends log texts, one at a time, with a bounded
// queue: when more are waiting than it may hold, the oldest waiting text is
// dropped. Joined when the uploader goes (or at shutdown).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telmora {

class AnonAwsAuthenticator;

class LogUploader {
public:
    using UploadFunction = std::function<void(const std::string& text, AnonAwsAuthenticator& authenticator)>;

    // `cancel`, when given, is raised once the grace of shutdown has run out, so that an
    // upload function watching it can end a request still in flight.
    explicit LogUploader(UploadFunction upload, std::size_t max_waiting = 8,
                         std::shared_ptr<std::atomic<bool>> cancel = nullptr);
    ~LogUploader();
    LogUploader(const LogUploader&) = delete;
    LogUploader& operator=(const LogUploader&) = delete;

    // Queues one upload; never waits for the network.
    void enqueue(std::string text, std::shared_ptr<AnonAwsAuthenticator> authenticator);

    // True once nothing is queued or in flight; false when the time ran out first.
    bool wait_until_idle(std::chrono::milliseconds timeout);

    // Stops taking texts, keeps sending the waiting ones for at most `grace`, then
    // raises the cancel flag, drops the rest and joins the worker. Later calls do nothing.
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

    std::size_t dropped() const;

private:
    struct Job {
        std::string text;
        std::shared_ptr<AnonAwsAuthenticator> authenticator;
    };
    void run();

    const UploadFunction upload_;
    const std::size_t max_waiting_;
    const std::shared_ptr<std::atomic<bool>> cancel_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> waiting_;
    // Authenticators of dropped texts, released by the worker: enqueue runs under the
    // sink's lock, where a last reference must not go (its destructor logs).
    std::vector<std::shared_ptr<AnonAwsAuthenticator>> retired_;
    bool busy_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point give_up_at_ = std::chrono::steady_clock::time_point::max();
    std::size_t dropped_ = 0;
    std::thread worker_;  // started with the first upload
};

}  // namespace telmora
