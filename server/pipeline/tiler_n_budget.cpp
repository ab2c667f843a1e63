// The configured memory-limit setting, read apart from the budget arithmetic whose
// header cannot share a unit with the configuration's.
#include <utility>

#include "common/config.h"

namespace telmora::stage3_detail {

std::pair<int, float> configured_memory_limit_setting() {
    const auto config = Config::config_struct();
    return {config->server.engine.memory_limit_method, config->server.engine.memory_limit};
}

}  // namespace telmora::stage3_detail
