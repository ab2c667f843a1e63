#pragma once
// Memory budget of the memory-bounded stages (level-0 tiling and the pyramid):
// an explicit limit wins; otherwise the configured method turns the machine's
// available memory into a budget, never more than 80 % of it.

#include <spdlog/logger.h>

#include "common/config_struct.h"  // MemoryLimitMethod

namespace telmora {

struct MemoryLimitSetting {
    int method = 0;        // a MemoryLimitMethod value; anything else is refused
    float limit = 80.0f;   // percent for methods 0 and 1, GB for methods 2 and 3
};

// Budget in GB. A requested limit above 0 is returned unchanged; otherwise the
// budget follows `setting` and `availableGB` (computed in single precision and
// logged). Throws std::runtime_error "Invalid memory limit method" for an
// unknown method and "Not enough memory available" when the budget is not above 0.
float memory_budget_gb(float requestedGB, const MemoryLimitSetting& setting, double availableGB,
                       spdlog::logger& logger);

// The configured setting: server.engine.memory_limit_method and memory_limit.
// Throws std::runtime_error when no configuration has been loaded.
MemoryLimitSetting configured_memory_limit();

// The budget a stage works with: `requestedGB` when above 0, otherwise from the
// configuration and the machine's available memory (which are only read then).
float stage_memory_budget_gb(float requestedGB, spdlog::logger& logger);

}  // namespace telmora
