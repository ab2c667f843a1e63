#pragma once
// One drift search at a time on a thread of its own, for the GUI: it starts a planned
// search, reports its progress, can be cancelled, and hands over the hits (or the failure)
// once it is over. The owner polls it each frame; destroying it cancels and waits.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/signal_search/signal_search.h"

namespace telmora {

class SignalSearchJob {
public:
    enum class State { idle, running, finished, failed };

    SignalSearchJob() = default;
    ~SignalSearchJob();
    SignalSearchJob(const SignalSearchJob&) = delete;
    SignalSearchJob& operator=(const SignalSearchJob&) = delete;

    // Starts the search; false while another runs.
    bool start(std::unique_ptr<SignalSearch> search);
    void cancel() { cancel_ = true; }
    State state() const { return state_.load(); }
    // Share of the search's cells done, 0 to 1.
    double fraction() const;

    // Once finished: the result (a cancelled search's holds the windows done); the job is
    // idle again. Once failed: the reason; idle again.
    SearchResult take_result();
    std::string take_error();

private:
    void join();

    std::unique_ptr<SignalSearch> search_;
    SearchProgress progress_;
    std::atomic<bool> cancel_{false};
    std::atomic<State> state_{State::idle};
    std::mutex mutex_;  // guards result_ and error_
    SearchResult result_;
    std::string error_;
    std::thread worker_;
};

}  // namespace telmora
