#pragma once
// Progress record of one processing stage. The engine owns one per stage and
// hands it to the stage's `process`; the stage writes it on the job thread while
// the engine's status display reads it from other threads, so every member is an
// atomic of its own (one writer, relaxed loads and stores are enough).

#include <atomic>
#include <cstdint>

namespace telmora {

struct StageProgress {
    // Stage 1: set when the passes of its last file group end, also after a stop.
    std::atomic<bool> done{false};
    // Stage 1: processed area in hertz x seconds (restored from its checkpoint);
    // stages 2 and 3: done share in percent, 0 to 100.
    std::atomic<double> value{0.0};
    // Checkpoints saved: by stage 1 after every save, by stage 3 after every pile.
    std::atomic<std::uint64_t> checkpoints{0};
    // Seconds since the epoch; set by the engine before `process`, never by a stage.
    std::atomic<std::int64_t> start_time{0};
    // Seconds the stage has been current; kept by the status display.
    std::atomic<std::int64_t> elapsed{0};
    // Set by every stage that returns because a stop was requested, so that a
    // stopped stage is never taken for a finished one (`done` alone cannot tell).
    std::atomic<bool> stopped{false};

    void add_value(double amount) {
        value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    // True when the stage ran to its end: done and not stopped.
    bool completed() const { return done.load() && !stopped.load(); }
};

}  // namespace telmora
