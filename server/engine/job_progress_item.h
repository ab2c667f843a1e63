#pragma once
// The cloud progress item of a job: one item per start, replaced at every change.

#include <cstdint>
#include <string>

#include "common/storage/attribute_value.h"
#include "server/engine/engine_state.h"
#include "server/engine/job_params.h"

namespace telmora {

// The "job_params" map of the item.
AttributeMap job_params_item(const JobParams& job);

struct JobProgressSnapshot {
    JobParams job;
    EngineState state = EngineState::NOT_STARTED;
    EngineStage stage = EngineStage::DOWNLOAD;
    std::string error_text;
    std::int64_t start_time = 0;
    std::int64_t duration = 0;
};

// The whole item: "uuid", "job_params", "state", "stage", "error_msg", "start_time", "duration".
AttributeMap job_progress_item(const JobProgressSnapshot& snapshot);

}  // namespace telmora
