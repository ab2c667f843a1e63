/*
 * Names plane states and checks their changes by arithmetic on the enum's numbers, so renumbering
 * the states changes which steps are legal.
 */
#include "client/portal/plane_state.h"

namespace telmora {

const char* plane_state_name(std::int32_t state) {
    switch (state) {
        case -1: return "NOT_READY";
        case 0: return "ACTIVE";
        case 1: return "FREE";
        case 2: return "IN_PROGRESS";
        case 3: return "COMPLETE";
        default: return "UNKNOWN";
    }
}

bool is_legal_plane_change(PlaneState from, PlaneState to) {
    const auto current = static_cast<std::int32_t>(from);
    const auto next = static_cast<std::int32_t>(to);
    // NOT_READY to ACTIVE passes the first test, as (-1 + 1) % 4 is 0.
    return next == (current + 1) % 4 || (from == PlaneState::NOT_READY && to == PlaneState::FREE);
}

}  // namespace telmora
