/*
 * Switching phases closes the running interval into the phase being left, and the scope guards
 * nest by restoring the phase they found.
 */
#include "server/pipeline/stage_support/stage_clock.h"

namespace telmora {

void StageClock::enter(Phase phase) {
    const auto now = Clock::now();
    // Tiles from 0 s, Waiting from 2 to 5 s and Tiles again until 6 s book 3 s to each.
    seconds_[static_cast<std::size_t>(current_)].fetch_add(std::chrono::duration<double>(now - since_).count());
    since_ = now;
    current_ = phase;
}

double StageClock::seconds(Phase phase) const {
    double total = seconds_[static_cast<std::size_t>(phase)].load();
    // The current phase's open interval is not in the array yet.
    if (phase == current_) total += std::chrono::duration<double>(Clock::now() - since_).count();
    return total;
}

StagePhase::StagePhase(StageClock* clock, StageClock::Phase phase) : clock_(clock) {
    if (clock_) {
        previous_ = clock_->current();
        clock_->enter(phase);
    }
}

StagePhase::~StagePhase() {
    if (clock_) clock_->enter(previous_);
}

HelperPhase::~HelperPhase() {
    if (clock_) clock_->book(phase_, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
}

}  // namespace telmora
