/*
 * Runs one search at a time on a worker thread, which publishes its result or error together with
 * the new state under mutex_. Taking either one joins the worker, so it blocks while a search
 * runs, and returns the job to idle.
 */
#include "client/overlays/signal_search_job.h"

#include <exception>

namespace telmora {

SignalSearchJob::~SignalSearchJob() {
    // Set before joining so that a search that polls the flag can end early.
    cancel_ = true;
    join();
}

bool SignalSearchJob::start(std::unique_ptr<SignalSearch> search) {
    if (state_.load() == State::running) return false;
    // A finished worker is still joinable, and assigning over a joinable std::thread would
    // terminate the process. Joining also ends its use of search_ before that is replaced.
    join();
    search_ = std::move(search);
    cancel_ = false;
    progress_.cells_done = 0;
    progress_.cells_total = 0;
    state_ = State::running;
    worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "SignalSearch");
        try {
            SearchResult result = search_->run(progress_, cancel_);
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
            state_ = State::finished;
        } catch (const std::exception& failure) {
            std::lock_guard lock(mutex_);
            error_ = failure.what();
            state_ = State::failed;
        }
    });
    return true;
}

double SignalSearchJob::fraction() const {
    const auto total = progress_.cells_total.load();
    // The total is zero until the search sets it, which gives 0.0 instead of a division by zero.
    return total > 0 ? static_cast<double>(progress_.cells_done.load()) / static_cast<double>(total) : 0.0;
}

SearchResult SignalSearchJob::take_result() {
    join();
    std::lock_guard lock(mutex_);
    state_ = State::idle;
    return std::move(result_);
}

std::string SignalSearchJob::take_error() {
    join();
    std::lock_guard lock(mutex_);
    state_ = State::idle;
    return std::move(error_);
}

void SignalSearchJob::join() {
    if (worker_.joinable()) worker_.join();
}

}  // namespace telmora
