/*
 * Turns the job enums into display texts, each through a constant table indexed by the enum's
 * number. The order of a table must therefore follow the enum values, and a new enumerator needs
 * its text at the same position.
 */
#include "server/engine/engine_state.h"

#include <array>

#include <fmt/format.h>

namespace telmora {

std::string state_name(EngineState state) {
    static constexpr std::array<const char*, 9> names{
        "NOT_STARTED", "IDLE",      "RUNNING",           "FAILED",        "STOPPED",
        "COMPLETED",   "PREVENT_VUV_DOWNLOADS", "THROTTLE_VUV_DOWNLOADS", "LOW_DISK_SPACE"};
    const auto value = static_cast<std::int32_t>(state);
    // The value is signed, so the lower bound is needed too: a cast -1 would index before the
    // table, but gives "UNKNOWN--1", as 9 gives "UNKNOWN-9".
    if (value >= 0 && value < static_cast<std::int32_t>(names.size())) return names[value];
    return fmt::format("UNKNOWN-{:d}", value);
}

std::string stage_name(EngineStage stage) {
    static constexpr std::array<const char*, 7> names{"DOWNLOAD", "VERIFY_MD5", "PREP",    "ONE",
                                                      "TWO",      "THREE",      "FINALIZE"};
    const auto value = static_cast<std::int32_t>(stage);
    if (value >= 0 && value < static_cast<std::int32_t>(names.size())) return names[value];
    return fmt::format("UNKNOWN-{:d}", value);
}

std::string stop_reason_name(StopReason reason) {
    static constexpr std::array<const char*, 6> names{"CONTINUE",        "LOW_DISK_SPACE", "USER_REQUEST",
                                                      "ENGINE_DESTRUCT", "PREVENT_SWITCH", "THROTTLE_SWITCH"};
    const auto value = static_cast<std::uint32_t>(reason);
    // Unsigned, so the upper bound alone covers the range.
    if (value < names.size()) return names[value];
    return "UNKNOWN";
}

}  // namespace telmora
