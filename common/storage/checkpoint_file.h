#pragma once
// The checkpoint file "<basename>.chk" of a job: one enciphered FlatBuffers buffer whose
// root table names the step that wrote it and carries that step's state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "checkpoint_generated.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// The `kind` of a checkpoint: which step wrote it.
enum class CheckpointKind : std::int8_t {
    PrepTmc = -2,   // key, IV, identity and details files exist; no stage has run
    InitTmc = -1,   // accepted by readers, never written
    Level0 = 0,     // stage 1 in progress
    Merge = 1,      // stage 2 in progress
    LevelN = 2,     // stage 3 in progress
    Finalize = 3,   // finalize in progress
};

inline constexpr std::size_t kCheckpointBuilderInitialBytes = 1024;

// Replaces the checkpoint in `directory` (created when missing) with the builder's finished
// buffer, enciphered with the record's key and IV. The new file goes through a synced
// temporary file, so a failure leaves the previous checkpoint in place. Throws
// std::runtime_error on any failure.
void save_checkpoint(const std::string& directory, const std::shared_ptr<TMCMetadata>& record,
                     const flatbuffers::FlatBufferBuilder& builder, std::shared_ptr<spdlog::logger> logger);

// The verified root of the job's checkpoint, which lies inside `buffer`: keep the vector
// alive and unchanged while reading it. Null, with a warning, when there is no usable
// checkpoint (missing, unreadable, empty or not a checkpoint). Throws std::runtime_error
// when the file cannot be deciphered with the record's key and IV, and NotARegularFile
// for a named pipe, socket or device in its place.
const fb::Checkpoint* load_checkpoint(const std::string& directory, const std::shared_ptr<TMCMetadata>& record,
                                      std::vector<std::uint8_t>& buffer, std::shared_ptr<spdlog::logger> logger);

// True when a finalize table says the details file has been written in clear.
bool tmc_in_clear(const fb::FinalizeCheckpoint* finalize);

}  // namespace telmora
