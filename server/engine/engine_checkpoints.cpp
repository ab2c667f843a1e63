// The resume lookup of a job and the checkpoints the Engine writes itself.

#include "server/engine/engine_checkpoints.h"

#include <stdexcept>
#include <vector>

#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "server/engine/engine.h"

namespace telmora {

namespace {

// Lets the save functions accept an empty logger. The reference owns nothing, so it is used within
// the call and not kept.
spdlog::logger& sink_of(const std::shared_ptr<spdlog::logger>& logger) {
    return logger ? *logger : *spdlog::default_logger_raw();
}

// The log's wording of a resume. It throws for an unknown kind, which makes the lookup refuse such
// a checkpoint instead of guessing where to go on.
const char* resume_text(std::int32_t kind) {
    switch (kind) {
        case static_cast<std::int32_t>(CheckpointKind::PrepTmc):
            return "chkpt found. Resuming PrepTmc";
        case static_cast<std::int32_t>(CheckpointKind::InitTmc):
            return "chkpt found. Resuming InitTmc";
        case static_cast<std::int32_t>(CheckpointKind::Level0):
            return "chkpt found. Resuming step 1";
        case static_cast<std::int32_t>(CheckpointKind::Merge):
            return "chkpt found. Resuming step 2";
        case static_cast<std::int32_t>(CheckpointKind::LevelN):
            return "chkpt found. Resuming step 3";
        case static_cast<std::int32_t>(CheckpointKind::Finalize):
            return "chkpt found. Resuming step 4";
        default:
            throw std::runtime_error("Impossible condition");
    }
}

}  // namespace

// Merge, for example, gives "Resumed from the checkpoint in Stage 2". PrepTmc and InitTmc share
// one name because the panel shows both as the prep step.
std::string resumed_from_text(std::int32_t kind) {
    const char* step = nullptr;
    switch (kind) {
        case static_cast<std::int32_t>(CheckpointKind::PrepTmc):
        case static_cast<std::int32_t>(CheckpointKind::InitTmc):
            step = "Prep";
            break;
        case static_cast<std::int32_t>(CheckpointKind::Level0):
            step = "Stage 1";
            break;
        case static_cast<std::int32_t>(CheckpointKind::Merge):
            step = "Stage 2";
            break;
        case static_cast<std::int32_t>(CheckpointKind::LevelN):
            step = "Stage 3";
            break;
        case static_cast<std::int32_t>(CheckpointKind::Finalize):
            step = "Finalize";
            break;
        // Unlike resume_text() this must not throw: the job thread also calls it with
        // kNoCheckpoint for every fresh job.
        default:
            return {};
    }
    return std::string("Resumed from the checkpoint in ") + step;
}

// Works in a fixed order: the key first, as the checkpoint and the details file cannot be read
// without it, then the checkpoint, then the details. A missing piece means a fresh start, while
// contradictory content throws and fails the job.
std::int32_t Engine::get_stage_from_checkpoint(std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::get_stage_from_checkpoint()");
    std::string folder;
    {
        std::lock_guard lock(state_mutex);
        folder = prep_dir;
    }

    // False means only that there is no uuid file. A uuid file whose key cannot be found throws
    // instead, so an unfinished job is not silently begun anew.
    if (!load_existing_encryption_key(metadata)) {
        logger->info("Failed to load existing encryption key, start over");
        return kNoCheckpoint;
    }

    // FlatBuffers reads in place, so `checkpoint` points into these bytes and the buffer must live
    // as long as it is used.
    std::vector<std::uint8_t> buffer;
    const fb::Checkpoint* checkpoint = load_checkpoint(folder, metadata, buffer, logger);
    if (checkpoint == nullptr) {
        logger->info("No chkpt found. Starting from beginning");
        logger->debug("Engine::get_stage_from_checkpoint() complete");
        // `metadata` keeps the uuid and key just loaded; gen_and_save_encryption_key() then comes
        // upon the same stored key and reuses it.
        return kNoCheckpoint;
    }

    // The prep folder's details file stays enciphered at every step, the finalize step
    // included (it writes its clear copy into the public folder), so one reading fits all.
    if (checkpoint->kind() == static_cast<std::int8_t>(CheckpointKind::Finalize))
        logger->debug("Finalize chkpt found at step {}",
                      checkpoint->finalize() ? checkpoint->finalize()->tmcInClear() : 0);
    const auto stored = read_collection_details(tmc_path(folder, metadata->basename), logger,
                                                &metadata->encryption_key, &metadata->encryption_iv);
    if (!stored || !stored->metadata) {
        logger->error("Failed to load .tmc file");
        // A checkpoint without readable details cannot be resumed, so it counts as none.
        return kNoCheckpoint;
    }
    if (stored->metadata->basename != metadata->basename)
        throw std::runtime_error("Collection ID mismatch: chkpt vs new");

    // Widened from 8 bits, so even the lowest possible stored kind, -128, stays above
    // kNoCheckpoint.
    const std::int32_t kind = checkpoint->kind();
    // Called before `metadata` is replaced, so an unknown kind throws while the caller still has
    // its own record.
    const char* text = resume_text(kind);
    // The stored record carries its hashes, zoom levels and status; the reading gave it the key and IV.
    metadata = stored->metadata;
    logger->info(text);
    logger->debug("Engine::get_stage_from_checkpoint() complete");
    return kind;
}

// Leaves the finalize table out, so `finalize()` is null when such a checkpoint is read. For a new
// collection it is called after the details and uuid files are written: a checkpoint that came
// first could name a job that cannot be reopened.
void save_simple_checkpoint(const std::string& folder, const std::shared_ptr<TMCMetadata>& record,
                            std::int8_t kind, std::shared_ptr<spdlog::logger> logger) {
    sink_of(logger).debug("save_simple_checkpoint start");
    flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
    fb::CheckpointBuilder checkpoint(builder);
    checkpoint.add_kind(kind);
    builder.Finish(checkpoint.Finish());
    save_checkpoint(folder, record, builder, logger);
}

void save_finalize_checkpoint(const std::string& folder, const std::shared_ptr<TMCMetadata>& record,
                              std::uint8_t step, std::shared_ptr<spdlog::logger> logger) {
    sink_of(logger).debug("save_finalize_checkpoint start");
    flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
    // FlatBuffers does not allow one table to be built inside another, so this one is finished
    // before the CheckpointBuilder opens, and only its offset is added below.
    const auto finalize = fb::CreateFinalizeCheckpoint(builder, step);
    fb::CheckpointBuilder checkpoint(builder);
    checkpoint.add_kind(static_cast<std::int8_t>(CheckpointKind::Finalize));
    checkpoint.add_finalize(finalize);
    builder.Finish(checkpoint.Finish());
    save_checkpoint(folder, record, builder, logger);
    sink_of(logger).debug("save_finalize_checkpoint complete");
}

}  // namespace telmora
