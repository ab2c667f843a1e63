/*
 * Turns an explicit request, or else a limit setting and the available memory, into one budget in
 * GB. The stage entry point gathers the configuration and the memory reading and leaves the
 * arithmetic to memory_budget_gb, which gets all its inputs as arguments.
 */
#include "server/pipeline/stage_support/memory_budget.h"

#include <algorithm>
#include <stdexcept>

#include "common/available_memory.h"
#include "common/config.h"

namespace telmora {

float memory_budget_gb(float requestedGB, const MemoryLimitSetting& setting, double availableGB,
                       spdlog::logger& logger) {
    if (requestedGB > 0.0f) {
        return requestedGB;
    }
    const float available = static_cast<float>(availableGB);
    logger.info("Available memory: {} GB", available);

    constexpr float kMaxShare = 0.8f;
    const float limit = setting.limit;
    float budget = 0.0f;
    switch (static_cast<MemoryLimitMethod>(setting.method)) {
    case MemoryLimitMethod::PercentUsed:
        // With 64 GB available, a limit of 50 gives 32 GB, while 90 is cut to the 0.8 share, 51.2
        // GB.
        budget = available * std::min(kMaxShare, limit / 100.0f);
        logger.info("Using {}% of available memory: {} GB", limit, budget);
        break;
    case MemoryLimitMethod::PercentFree:
        // Here the limit is the percentage to leave free: 30 with 64 GB available gives a share of
        // 0.7, so 44.8 GB.
        budget = available * std::min(kMaxShare, (100.0f - limit) / 100.0f);
        logger.info("Using {}% of available memory: {} GB", 100.0f - limit, budget);
        break;
    case MemoryLimitMethod::GbUsed:
        budget = std::min(available * kMaxShare, limit);
        logger.info("Using {} GB of available memory: {} GB", limit, budget);
        break;
    case MemoryLimitMethod::GbFree:
        // With 16 GB available, leaving 4 free gives 12, leaving 2 is capped at 12.8, and leaving
        // 20 gives -4, which the check below refuses.
        budget = std::min(available * kMaxShare, available - limit);
        logger.info("Using {} GB of available memory: {} GB", limit, budget);
        break;
    default:
        throw std::runtime_error("Invalid memory limit method");
    }
    // NaN from a broken setting must not pass as a budget either.
    if (!(budget > 0.0f)) {
        throw std::runtime_error("Not enough memory available");
    }
    return budget;
}

MemoryLimitSetting configured_memory_limit() {
    const auto config = Config::config_struct();
    return MemoryLimitSetting{config->server.engine.memory_limit_method, config->server.engine.memory_limit};
}

float stage_memory_budget_gb(float requestedGB, spdlog::logger& logger) {
    if (requestedGB > 0.0f) {
        return requestedGB;
    }
    return memory_budget_gb(requestedGB, configured_memory_limit(), available_memory_gb(), logger);
}

}  // namespace telmora
