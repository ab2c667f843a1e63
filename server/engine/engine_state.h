#pragma once
// States, steps and stop reasons of a processing job, with the texts that the
// progress item and the log show for them.

#include <cstdint>
#include <string>

namespace telmora {

enum class EngineState : std::int32_t {
    NOT_STARTED = 0,
    IDLE = 1,  // never the Engine's own state: what stage_state reports for other stages
    RUNNING = 2,
    FAILED = 3,
    STOPPED = 4,
    COMPLETED = 5,
    PREVENT_VUV_DOWNLOADS = 6,
    THROTTLE_VUV_DOWNLOADS = 7,
    LOW_DISK_SPACE = 8,
};

enum class EngineStage : std::int32_t {
    DOWNLOAD = 0,
    VERIFY_MD5 = 1,
    PREP = 2,
    ONE = 3,
    TWO = 4,
    THREE = 5,
    FINALIZE = 6,
};

enum class StopReason : std::uint32_t {
    CONTINUE = 0,
    LOW_DISK_SPACE = 1,
    USER_REQUEST = 2,
    ENGINE_DESTRUCT = 3,
    PREVENT_SWITCH = 4,
    THROTTLE_SWITCH = 5,
};

// "NOT_STARTED" ... "LOW_DISK_SPACE"; any other value "UNKNOWN-{n}".
std::string state_name(EngineState state);
// "DOWNLOAD" ... "FINALIZE"; any other value "UNKNOWN-{n}".
std::string stage_name(EngineStage stage);
// "CONTINUE" ... "THROTTLE_SWITCH"; any other value "UNKNOWN".
std::string stop_reason_name(StopReason reason);

}  // namespace telmora
