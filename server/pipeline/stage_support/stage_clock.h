#pragma once
// Wall time of a stage's job thread, split by what the thread was doing. Each moment
// counts once, towards the innermost phase entered; a benchmark reads the shares to
// show where a stage spends its time. Only the owning thread enters phases; helper
// threads book their own time, from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace telmora {

class StageClock {
public:
    enum class Phase : std::size_t {
        Read,
        Spectrum,
        Tiles,
        Decode,
        Reduce,
        Encode,
        HashCipher,
        Write,
        Waiting,
        Other,
        Count
    };

    // Books the time since the last switch to the current phase and makes `phase` current.
    void enter(Phase phase);
    Phase current() const { return current_; }
    // Adds time spent on another thread for this stage; safe from any thread.
    void book(Phase phase, double seconds) { seconds_[static_cast<std::size_t>(phase)].fetch_add(seconds); }
    // Seconds booked to `phase` so far, including the running interval.
    double seconds(Phase phase) const;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point since_ = Clock::now();
    Phase current_ = Phase::Other;
    std::array<std::atomic<double>, static_cast<std::size_t>(Phase::Count)> seconds_{};
};

// Enters a phase for its lifetime and returns to the one before; a null clock does nothing.
class StagePhase {
public:
    StagePhase(StageClock* clock, StageClock::Phase phase);
    ~StagePhase();
    StagePhase(const StagePhase&) = delete;
    StagePhase& operator=(const StagePhase&) = delete;

private:
    StageClock* clock_;
    StageClock::Phase previous_ = StageClock::Phase::Other;
};

// Books its lifetime to a phase of the clock, from a helper thread; a null clock does nothing.
class HelperPhase {
public:
    HelperPhase(StageClock* clock, StageClock::Phase phase) : clock_(clock), phase_(phase) {}
    ~HelperPhase();
    HelperPhase(const HelperPhase&) = delete;
    HelperPhase& operator=(const HelperPhase&) = delete;

private:
    StageClock* clock_;
    StageClock::Phase phase_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace telmora
