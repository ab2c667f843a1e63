// Save and restore of the stage-1 checkpoint (the level-0 table of the checkpoint file),
// and the tiler's checkpoints at the end of a tile row, a pass and a group.

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include "checkpoint_generated.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"
#include "server/pipeline/level0/iq_tile_writer.h"
#include "server/pipeline/level0/level0_checkpoint.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/level0/tile0_writer.h"
#include "server/pipeline/level0/tiler0.h"

namespace telmora {

namespace {

// Copies a matrix's elements, row by row, into `buffer` (resized to fit).
void copy_matrix_bytes(const cv::Mat& matrix, std::vector<std::uint8_t>& buffer) {
    // The row length is counted in bytes of pixels only, so padding that OpenCV may keep between
    // rows never reaches the buffer. 4 rows of 1000 CV_32FC1 elements give 4000 bytes a row and
    // 16000 in all.
    const std::size_t rowBytes = matrix.cols * matrix.elemSize();
    buffer.resize(rowBytes * matrix.rows);
    for (int r = 0; r < matrix.rows; ++r) {
        std::memcpy(buffer.data() + rowBytes * r, matrix.ptr(r), rowBytes);
    }
}

// A matrix of `rows` rows built from the stored bytes; the byte count must be a whole
// number of rows of whole elements.
cv::Mat matrix_from_bytes(const flatbuffers::Vector<std::uint8_t>* data, std::uint64_t rows, int type,
                          const char* what) {
    const std::size_t elementBytes = CV_ELEM_SIZE(type);
    const std::size_t bytes = data ? data->size() : 0;
    // The test for zero rows must come first, as it keeps the modulo from dividing by zero. Zero
    // bytes pass the modulo and so need their own test; missing data counts as zero bytes and is
    // refused too.
    if (rows == 0 || bytes % (rows * elementBytes) != 0 || bytes == 0) {
        throw std::runtime_error(fmt::format("Checkpoint {} holds {} bytes, not {} whole rows of {}-byte elements",
                                             what, bytes, rows, elementBytes));
    }
    // The column count is not stored but derived. With 4 rows of 8-byte elements, 96 bytes give 96
    // / 4 / 8 = 3 columns, while 100 bytes have already been refused above.
    const int cols = static_cast<int>(bytes / rows / elementBytes);
    cv::Mat matrix(static_cast<int>(rows), cols, type);
    // One copy is enough because a newly allocated matrix is continuous. The result owns its
    // pixels and does not depend on the buffer the checkpoint was read into.
    std::memcpy(matrix.data, data->data(), bytes);
    return matrix;
}

// The name is serialised before the table that refers to it, since FlatBuffers does not allow a
// string to be created while a table is being built.
flatbuffers::Offset<fb::FilePosition> file_position(flatbuffers::FlatBufferBuilder& builder, const std::string& name,
                                                    std::uint64_t offset) {
    return fb::CreateFilePosition(builder, builder.CreateString(name), offset);
}

}  // namespace

// Builds the whole checkpoint in memory, checks the tile meta file against its writer, and only
// then writes the collection details and the checkpoint file. A null `iqWriter` means a run
// without IQ tiles. The two buffers belong to the caller and keep their capacity from one save to
// the next. A null `nextWholeTmmCheck` makes every call compare the whole digest.
void Tiler0::saveCheckpoint(const std::shared_ptr<TMCMetadata>& metadata, const ReaderPosition& readerPosition,
                            const std::shared_ptr<Tile0Writer>& tileWriter,
                            const std::shared_ptr<IQTileWriter>& iqWriter, std::vector<std::uint8_t>& spectraBuffer,
                            std::vector<std::vector<std::uint8_t>>& iqBuffers, std::uint64_t batchRows,
                            const Level0CheckpointInfo& info, const std::shared_ptr<spdlog::logger>& logger,
                            std::uint64_t* nextWholeTmmCheck) {
    // Room for the batch rows from the start: growing from a small builder would fault in
    // and copy megabytes at every doubling. The finished bytes do not depend on the room.
    std::size_t room = 1024 + info.spectra.total() * info.spectra.elemSize();
    if (iqWriter) {
        for (const auto& rows : info.iqSpectra) room += rows.total() * rows.elemSize() + 64;
    }
    flatbuffers::FlatBufferBuilder builder(room);

    const auto guppiFile = file_position(builder, readerPosition.fileName, readerPosition.filePosition);
    // This is an inline struct, not an offset into the builder: its address is passed below, so it
    // must live until the level-0 table has been created.
    const fb::BlockPosition guppiBlock(readerPosition.fileIndex, readerPosition.blockIndex);

    const auto tmsFile = file_position(builder, tileWriter->getDataPath(), tileWriter->getDataPosition());
    const auto tmmFile = file_position(builder, tileWriter->getMetaPath(), tileWriter->getMetaPosition());
    const std::uint64_t tmsFileIndex = tileWriter->getFileIndex();

    // Offsets left at their default are omitted from the table. That is how a checkpoint without
    // IQ tiles is recognised: loadCheckpoint finds null positions here.
    flatbuffers::Offset<fb::FilePosition> iqsFile;
    flatbuffers::Offset<fb::FilePosition> iqmFile;
    std::uint64_t iqsFileIndex = 0;
    if (iqWriter) {
        iqsFile = file_position(builder, iqWriter->getDataPath(), iqWriter->getDataPosition());
        iqmFile = file_position(builder, iqWriter->getMetaPath(), iqWriter->getMetaPosition());
        iqsFileIndex = iqWriter->getFileIndex();
    }

    flatbuffers::Offset<fb::MatData> spectra;
    // Without batch rows the field stays absent, and the resume then sees zero saved rows and adds
    // nothing back to the tile row.
    if (info.spectra.empty()) {
        spectraBuffer.clear();
    } else {
        copy_matrix_bytes(info.spectra, spectraBuffer);
        spectra = fb::CreateMatData(builder, builder.CreateVector(spectraBuffer));
    }

    std::vector<flatbuffers::Offset<fb::MatData>> iqOffsets;
    if (iqWriter && !info.iqSpectra.empty()) {
        iqBuffers.resize(info.iqSpectra.size());
        for (std::size_t i = 0; i < info.iqSpectra.size(); ++i) {
            copy_matrix_bytes(info.iqSpectra[i], iqBuffers[i]);
            iqOffsets.push_back(fb::CreateMatData(builder, builder.CreateVector(iqBuffers[i])));
        }
    } else {
        iqBuffers.clear();
    }
    // The vector is written even when it has no entries, which loads back as an empty list of IQ
    // matrices.
    const auto iqSpectra = builder.CreateVector(iqOffsets);

    const std::string tmmHash = tileWriter->getMetaHash();
    logger->debug("tmm_hash: {}", tmmHash);
    // The file must end where the writer's records end; its whole digest is compared
    // each time it has doubled, so the checks of a stage cost time in proportion to
    // the records written, not to their square.
    const std::string& metaPath = tileWriter->getMetaPath();
    const std::uint64_t metaPosition = tileWriter->getMetaPosition();
    // With an error code, a missing or unreadable file does not throw here but joins the mismatch
    // case below.
    std::error_code sizeError;
    const auto sizeOnDisk = std::filesystem::file_size(metaPath, sizeError);
    // For example, a whole check at 100 bytes sets the next one to 200. A save at 150 bytes
    // compares only the size, and one at 210 compares the digest again and moves the limit to 420.
    const bool wholeCheck = !nextWholeTmmCheck || metaPosition >= *nextWholeTmmCheck;
    // The cheap size test comes first, so the file is hashed only when its length agrees and a
    // whole check is due. Records the writer still held in memory would count as a mismatch, so
    // they must have reached the file before a save.
    if (sizeError || sizeOnDisk != metaPosition || (wholeCheck && blake3_file_hex(metaPath) != tmmHash)) {
        throw std::runtime_error(
            fmt::format("Meta file {} has hash {} but expected {}", metaPath, blake3_file_hex(metaPath), tmmHash));
    }
    // The limit moves only after a digest has matched. An empty file leaves it at zero, so the
    // next save compares the whole digest again.
    if (wholeCheck && nextWholeTmmCheck) {
        *nextWholeTmmCheck = 2 * metaPosition;
    }
    const std::string iqmHash = iqWriter ? iqWriter->getMetaHash() : std::string();
    logger->debug("iqm_hash: {}", iqmHash);

    const fb::PrecTime startTime(info.startTime.seconds, info.startTime.fraction);
    // Here `passComplete` comes before `currentTimeIndex`, while the Level0CheckpointInfo
    // constructor takes them the other way round. Bools and integers convert silently, so a swap
    // would still compile.
    const auto level0 = fb::CreateLevel0Checkpoint(
        builder, info.groupComplete, info.groupIndex, info.firstActiveFreqInd, info.passTileCount, info.passComplete,
        info.currentTimeIndex, info.progress, info.blockSampleOffset, &startTime, info.minFreqHz,
        info.numActiveChannels, spectra, iqSpectra, guppiFile, &guppiBlock, tmsFile, tmsFileIndex, tmmFile, iqsFile,
        iqsFileIndex, iqmFile, batchRows, builder.CreateString(tmmHash), builder.CreateString(iqmHash),
        info.rowsComputed);
    // Kind 0 marks a level-0 checkpoint; loadCheckpoint turns down any other value.
    builder.Finish(fb::CreateCheckpoint(builder, 0, level0));

    // The hashes go into the metadata first because both writes below receive it. The details are
    // saved before the checkpoint, and a failure there throws, so no new checkpoint is written
    // without them.
    metadata->tmmHash = tmmHash;
    metadata->iqmHash = iqmHash;
    if (!write_collection_details(tileWriter->getDirectory(), metadata, logger, true)) {
        throw std::runtime_error("Failed to save tmc_metadata during checkpoint");
    }
    save_checkpoint(tileWriter->getDirectory(), metadata, builder, logger);
}

// Returns null when there is no usable level-0 checkpoint, before the reader or the writers are
// touched. Once one is found, any disagreement with the job or its files throws instead. On
// success `reader` is a new reader placed at the stored block, the writers are restored, and the
// metadata holds the stored power range and hashes.
std::shared_ptr<Level0CheckpointInfo> Tiler0::loadCheckpoint(const std::shared_ptr<TMCMetadata>& metadata,
                                                             const FileGroups& groups,
                                                             std::shared_ptr<GuppiReader>& reader,
                                                             const std::shared_ptr<Tile0Writer>& tileWriter,
                                                             const std::shared_ptr<IQTileWriter>& iqWriter,
                                                             std::shared_ptr<spdlog::logger> logger) {
    logger->debug("loading checkpoint");
    std::vector<std::uint8_t> buffer;
    const fb::Checkpoint* root = load_checkpoint(tileWriter->getDirectory(), metadata, buffer, logger);
    if (!root) {
        logger->info("Failed to load checkpoint");
        return nullptr;
    }
    if (root->kind() != 0) {
        logger->info("Checkpoint file is not a level 0 checkpoint");
        return nullptr;
    }
    const fb::Level0Checkpoint* table = root->level0();
    if (!table) {
        logger->error("Level 0 checkpoint is null");
        return nullptr;
    }

    cv::Mat spectra;
    if (table->spectra()) {
        // The stored `batchRows` is the row count of this matrix, which is smaller than a full
        // batch when the checkpoint was taken partway through one.
        spectra = matrix_from_bytes(table->spectra()->data(), table->batchRows(), CV_32FC1, "spectra");
    }
    std::vector<cv::Mat> iqSpectra;
    if (table->iqSpectra()) {
        for (const fb::MatData* m : *table->iqSpectra()) {
            iqSpectra.push_back(matrix_from_bytes(m->data(), table->batchRows(), CV_32FC2, "IQ spectra"));
        }
    }
    const fb::PrecTime* start = table->startTime();
    const PrecTime startTime = start ? PrecTime(start->seconds(), start->fraction()) : PrecTime();
    // The reader position and `rowsComputed` are not constructor arguments; they are filled in
    // further down, once the reader has been verified.
    auto info = std::make_shared<Level0CheckpointInfo>(
        table->groupComplete(), table->groupIndex(), table->firstActiveFreqInd(), table->passTileCount(),
        table->currentTimeIndex(), table->passComplete(), table->progress(), table->blockSampleOffset(), startTime,
        table->minFreqHz(), table->numActiveChannels(), spectra, iqSpectra);

    // The index selects a file group below, so it is checked first: with 2 groups, index 2 is
    // refused.
    if (table->groupIndex() >= groups.size()) {
        throw std::runtime_error(fmt::format("Checkpoint names file group {} but the job has {} groups",
                                             table->groupIndex(), groups.size()));
    }
    const fb::BlockPosition* blockPos = table->guppiBlock();
    const fb::FilePosition* guppiFile = table->guppiFile();
    // These four are dereferenced below without another test.
    if (!blockPos || !guppiFile || !table->tmmFile() || !table->tmsFile()) {
        throw std::runtime_error("Level 0 checkpoint lacks the reader or writer positions");
    }
    const std::uint64_t fileIndex = blockPos->fileIndex();
    const std::uint64_t blockIndex = blockPos->blockIndex();

    reader = std::make_shared<GuppiReader>(groups[table->groupIndex()], metadata->swapIQ, metadata->invChanOrder);
    reader->keep_8bit_samples(true);
    if (!reader->advance_to_block(fileIndex, blockIndex)) {
        throw std::runtime_error(fmt::format("Failed to skip to block {} in file {}", blockIndex, fileIndex));
    }
    logger->debug("Skipped to block {} in file {}", blockIndex, fileIndex);
    const std::string storedName = guppiFile->name() ? guppiFile->name()->str() : std::string();
    // Inside a pass the reader must stand in the file named by the checkpoint. After a finished
    // pass it must instead be at the end of the files, unless a row limit is set, since such a
    // pass can stop early.
    if (!table->passComplete()) {
        if (reader->get_current_filename() != storedName) {
            throw std::runtime_error(fmt::format("Checkpoint file has guppi file {} but expected {}", storedName,
                                                 reader->get_current_filename()));
        }
    } else if (!reader->at_end_of_files() && metadata->limitNumFFTs == 0) {
        throw std::runtime_error("Checkpoint file has pass complete but reader is not at EOF");
    }
    if (reader->get_block_index() != blockIndex) {
        throw std::runtime_error(fmt::format("Failed to verify block {} in file {}", blockIndex, fileIndex));
    }
    // The byte offset is compared as well as the indices, which catches raw files whose blocks
    // have the same numbering but lie elsewhere.
    if (reader->get_file_position() != guppiFile->offset()) {
        throw std::runtime_error(fmt::format("Failed to verify position {} in file {}", guppiFile->offset(), storedName));
    }
    if (table->passComplete()) {
        reader->close_file();
    }
    info->fileIndex = fileIndex;
    info->blockIndex = blockIndex;
    info->rowsComputed = table->rowsComputed();

    const auto name = [](const fb::FilePosition* p) { return p && p->name() ? p->name()->str() : std::string(); };
    const auto str = [](const flatbuffers::String* s) { return s ? s->str() : std::string(); };
    // In both pairs the meta file comes before the data file. The neighbouring arguments have the
    // same types, so a swap would compile.
    tileWriter->loadCheckpoint(name(table->tmmFile()), name(table->tmsFile()), table->tmmFile()->offset(),
                               table->tmsFile()->offset(), table->tmsFileIndex(), str(table->tmmHash()));
    if (iqWriter) {
        // Resuming with IQ tiles from a checkpoint saved without them ends here, as its positions
        // were left out.
        if (!table->iqmFile() || !table->iqsFile()) {
            throw std::runtime_error("Level 0 checkpoint lacks the IQ writer positions");
        }
        logger->debug("Advance iq writer");
        iqWriter->loadCheckpoint(name(table->iqmFile()), name(table->iqsFile()), table->iqmFile()->offset(),
                                 table->iqsFile()->offset(), table->iqsFileIndex(), str(table->iqmHash()));
    }

    const std::string detailsPath = tmc_path(tileWriter->getDirectory(), tileWriter->getBasename());
    const auto stored =
        read_collection_details(detailsPath, logger, &metadata->encryption_key, &metadata->encryption_iv);
    if (!stored || !stored->metadata) {
        throw std::runtime_error(fmt::format("Failed to read collection details {} to restore the power range",
                                             detailsPath));
    }
    // Only the power range is taken from the stored details; the other fields keep the values of
    // the current job.
    metadata->bounds.power = stored->metadata->bounds.power;
    // The writers verified these against the files; the end-of-stage check compares with them.
    metadata->tmmHash = str(table->tmmHash());
    metadata->iqmHash = str(table->iqmHash());
    if (metadata->basename != tileWriter->getBasename()) {
        throw std::runtime_error(
            fmt::format("Collection ID mismatch: {} vs {}", metadata->basename, tileWriter->getBasename()));
    }
    return info;
}

void Tiler0::checkpoint(CheckpointKind kind) {
    // A row still being saved comes first: its checkpoint precedes this one.
    completeRowSave();
    writeCheckpoint(takeCheckpoint(kind));
}

// Gathers the state without writing anything, so that the write can happen later. The reader
// position, counters and progress are those of this moment.
Tiler0::PendingCheckpoint Tiler0::takeCheckpoint(CheckpointKind kind) {
    const double value = progress->value.load();
    PendingCheckpoint pending;
    pending.readerPosition = readerPosition();
    pending.batchRows = batchRows;
    switch (kind) {
    case CheckpointKind::IntraPass: {
        cv::Mat spectra;
        std::vector<cv::Mat> iqSpectra;
        const int rows = static_cast<int>(batchRowsInFlight);
        if (rows != 0) {
            // These row ranges share memory with the batch and copy nothing. The batch must
            // therefore stay unchanged until writeCheckpoint has serialised it.
            spectra = g2s->specBatch.rowRange(0, rows);
            if (enableIQ) {
                for (const auto& m : g2s->iqBatch) {
                    iqSpectra.push_back(m.rowRange(0, rows));
                }
            }
            // With batches of 8 rows and 3 in flight, 3 is stored, and loading divides the bytes
            // by 3. With none in flight the full batch size stays, but no matrix goes with it. The
            // resume compares the saved rows with the full size to decide whether to prime the
            // transform input.
            pending.batchRows = static_cast<std::uint64_t>(rows);
        }
        // The sample offset and start time let the resume continue within the block. The lowest
        // frequency and channel count are compared with those of the resumed pass, and a
        // difference is refused.
        pending.info = std::make_shared<Level0CheckpointInfo>(
            false, groupIndex, static_cast<std::uint64_t>(firstActiveFreqInd), passTileCount,
            static_cast<std::uint64_t>(currentTimeIndex), false, value, samps, g2s->StartTime, minFreqHz,
            numActiveChannels, spectra, iqSpectra);
        // The resume puts this back into `fftCount`, so the limit covers the whole pass and not
        // just the rows after the restart.
        if (limitNumFFTs != 0) {
            pending.info->rowsComputed = fftCount;
        }
        break;
    }
    case CheckpointKind::PassComplete:
        // No batch, sample offset or start time is kept, because no row is in progress once a pass
        // has ended.
        pending.info = std::make_shared<Level0CheckpointInfo>(
            false, groupIndex, static_cast<std::uint64_t>(firstActiveFreqInd), passTileCount,
            static_cast<std::uint64_t>(currentTimeIndex), true, value, 0, PrecTime(), 0.0, 0);
        break;
    case CheckpointKind::GroupComplete:
        // Both flags are set, so loading applies the end-of-files test here too. The channel, tile
        // count and time index are zero because they belong to a pass within the group.
        pending.info =
            std::make_shared<Level0CheckpointInfo>(true, groupIndex, 0, 0, 0, true, value, 0, PrecTime(), 0.0, 0);
        break;
    }
    return pending;
}

void Tiler0::writeCheckpoint(const PendingCheckpoint& pending) {
    StagePhase writing(&stageClock, StageClock::Phase::Write);
    // The limit for the next whole digest check is a member passed by address, so it carries over
    // from one checkpoint to the next.
    saveCheckpoint(metadata, pending.readerPosition, tile0Writer, iqTileWriter, spectraBuffer, iqBuffers,
                   pending.batchRows, *pending.info, logger, &nextWholeTmmCheck);
    // Reached only when the save did not throw, so a failed checkpoint is neither flagged nor
    // counted.
    haveCheckpoint = true;
    progress->checkpoints.fetch_add(1);
}

}  // namespace telmora
