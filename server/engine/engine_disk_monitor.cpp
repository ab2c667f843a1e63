// The disk-space monitor: stops the job when the downloads folder's volume has
// less free space than the configured minimum.

#include <filesystem>
#include <thread>

#include "common/config.h"
#include "server/engine/engine.h"

namespace telmora {

namespace {

// Wakes about once a second to see whether the engine is stopping, and measures the free space
// once in 60 wakes. When space is short it asks for a stop, marks the job's state under
// state_mutex and ends its own thread, so one shortage is reported once.
constexpr int kTicksBetweenChecks = 60;

bool is_final(EngineState state) { return state != EngineState::NOT_STARTED && state != EngineState::RUNNING; }

}  // namespace

void Engine::disk_monitor_thread_func() {
    // Starting at the limit makes the first wake a check, one second in, instead of a minute
    // later.
    int count = kTicksBetweenChecks;
    while (running) {
        {
            std::unique_lock lock(monitor_mutex);
            if (monitor_cv.wait_for(lock, std::chrono::seconds(1), [&] { return !running; })) return;
        }
        if (++count < kTicksBetweenChecks) {
            logger->trace("Disk space monitor: {} of {}", count, kTicksBetweenChecks);
            continue;
        }
        if (!running) return;
        std::error_code error;
        const auto space = std::filesystem::space(download_dir, error);
        if (error) {
            logger->warn("Disk space monitor: {}", error.message());
            // The count is not reset, so a failed query is repeated at the next wake.
            continue;
        }
        float min_gb = 5.0f;
        try {
            min_gb = Config::config_struct()->server.engine.min_disk_space_GB;
        } catch (const std::exception& e) {
            // If the shared configuration cannot be read, the engine's own copy decides, and
            // without one the 5 GB above.
            if (config) min_gb = config->server.engine.min_disk_space_GB;
        }
        // Decimal gigabytes: a minimum of 5 trips below 5,000,000,000 bytes.
        if (static_cast<double>(min_gb) > static_cast<double>(space.available) * 1e-9) {
            logger->warn("Low disk space: {} bytes", space.available);
            request_stop(StopReason::LOW_DISK_SPACE);
            bool changed = false;
            {
                std::lock_guard lock(state_mutex);
                // A job that has already ended keeps its final state.
                if (!is_final(state)) {
                    state = EngineState::LOW_DISK_SPACE;
                    changed = true;
                }
            }
            if (changed) update_progress_item();
            return;
        }
        logger->trace("Disk space monitor: {} bytes available", space.available);
        count = 0;
    }
}

}  // namespace telmora
