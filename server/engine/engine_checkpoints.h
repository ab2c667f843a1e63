#pragma once
// The checkpoints the Engine writes itself: the one that marks a freshly keyed
// collection and the one of the finalize step.

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "common/storage/tmc_metadata.h"

namespace telmora {

// The status panel's line for a job that resumes from a checkpoint of `kind`, naming the
// step it resumes in as the panel does ("Prep", "Stage 1" ... "Finalize"); empty for
// no checkpoint (Engine::kNoCheckpoint) or an unknown kind.
std::string resumed_from_text(std::int32_t kind);

// Replaces the collection's checkpoint in `folder` with one that holds only `kind`.
// Throws std::runtime_error when the file cannot be written.
void save_simple_checkpoint(const std::string& folder, const std::shared_ptr<TMCMetadata>& record,
                            std::int8_t kind, std::shared_ptr<spdlog::logger> logger);

// Replaces the collection's checkpoint in `folder` with a finalize checkpoint at `step`.
// Throws std::runtime_error when the file cannot be written.
void save_finalize_checkpoint(const std::string& folder, const std::shared_ptr<TMCMetadata>& record,
                              std::uint8_t step, std::shared_ptr<spdlog::logger> logger);

}  // namespace telmora
