#pragma once
// One step's line of the job status panel: the state that gives its icon and colour,
// and its text after the icon ("Download: ...", "Stage 1: ...").

#include <string>

#include "server/engine/engine_state.h"

namespace telmora {

struct JobStatusLine {
    EngineState state = EngineState::IDLE;
    std::string text;
};

}  // namespace telmora
