#pragma once
// Where a plane of a double buffer stands in the hand-over between the thread that
// fills it and the consumer that reads it.

#include <cstdint>

namespace telmora {

enum class PlaneState : std::int32_t {
    NOT_READY = -1,  // holds nothing yet
    ACTIVE = 0,      // read by the consumer
    FREE = 1,        // may be taken for filling
    IN_PROGRESS = 2, // being filled
    COMPLETE = 3,    // filled, waiting to become ACTIVE
};

// "NOT_READY", "ACTIVE", "FREE", "IN_PROGRESS", "COMPLETE", or "UNKNOWN".
const char* plane_state_name(std::int32_t state);
inline const char* plane_state_name(PlaneState state) { return plane_state_name(static_cast<std::int32_t>(state)); }

// The changes a plane may make: each state to the next in the cycle
// ACTIVE -> FREE -> IN_PROGRESS -> COMPLETE -> ACTIVE, and NOT_READY to ACTIVE or FREE.
bool is_legal_plane_change(PlaneState from, PlaneState to);

}  // namespace telmora
