#include "server/pipeline/level0/tiler0.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/raw/block_read_ahead.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"
#include "server/pipeline/level0/iq_rows.h"
#include "server/pipeline/level0/iq_tile_writer.h"
#include "server/pipeline/level0/level0_checkpoint.h"
#include "server/pipeline/stage_support/memory_budget.h"
#include "server/pipeline/level0/plane.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/level0/tile0_writer.h"
#include "server/pipeline/level0/tile_placement.h"

namespace telmora {

namespace fs = std::filesystem;

Tiler0::Tiler0(const std::string& downloadPath_, const std::string& prepDir_, std::shared_ptr<TMCMetadata> metadata_,
               bool planOnly_, float memoryLimitGB, bool secondFlag_)
    : downloadPath(downloadPath_),
      basename(metadata_->basename),
      prepDir(prepDir_),
      metadata(std::move(metadata_)),
      enableIQ(metadata->enableIQ),
      tileHeight(static_cast<std::uint64_t>(metadata->tileSize.height)),
      tileWidth(static_cast<std::uint64_t>(metadata->tileSize.width)),
      gridHz(metadata->gridHz),
      gridSec(metadata->gridSec),
      logger(spdlog::get("Stage1")),
      limitNumFFTs(metadata->limitNumFFTs),
      planOnly(planOnly_),
      secondFlag(secondFlag_),
      nfft(metadata->nfft),
      overlap(metadata->overlap),
      step(metadata->nfft - metadata->overlap) {
    if (!logger) {
        throw std::runtime_error("Logger Stage1 is not registered");
    }
    const float budget = stage_memory_budget_gb(memoryLimitGB, *logger);
    budgetGB = budget;
    passTileCount = pass_tile_count(budget, tileHeight, tileWidth, enableIQ);

    if (metadata->iqFiles.empty()) {
        throw std::runtime_error("The collection names no raw file");
    }
    reader = std::make_shared<GuppiReader>(rawPath(metadata->iqFiles.front().filename), metadata->swapIQ,
                                           metadata->invChanOrder);
    if (!reader->advance_block(false)) {
        throw std::runtime_error("Failed to read first header!");
    }
    block = reader->get_block_ptr();
    const auto& header = block->header;
    if (header.npol != 2) {
        throw std::runtime_error(fmt::format("npols != 2! {}", header.npol));
    }
    startTime = block->get_start_time();
    sampleRate = header.sample_rate;
    obsnchan = header.obsnchan;
    rowPeriod = static_cast<double>(step) / sampleRate;
    batchPeriod = static_cast<double>(batchRows) * rowPeriod;
}

Tiler0::~Tiler0() {
    logger->debug("Tiler0 destructor");
}

void Tiler0::request_stop() {
    stopFlag.exchange(1);
}

std::string Tiler0::rawPath(const std::string& fileName) const {
    return (fs::path(downloadPath) / fileName).string();
}

FileGroups Tiler0::buildFileGroups() const {
    std::vector<std::string> paths;
    std::vector<double> obsfreqs;
    for (const auto& file : metadata->iqFiles) {
        const std::string path = rawPath(file.filename);
        GuppiReader first(path, metadata->swapIQ, metadata->invChanOrder);
        // A file whose header cannot be read would silently join the group before it
        // and fail much later; name it now instead.
        if (!first.advance_block(false)) {
            throw std::runtime_error(fmt::format("Failed to read the first header of raw file {}", path));
        }
        paths.push_back(path);
        obsfreqs.push_back(first.get_block_ptr()->header.obsfreq);
    }
    return group_files_by_frequency(paths, obsfreqs);
}

void Tiler0::createWriters(bool truncate) {
    iqTileWriter.reset();
    tile0Writer.reset();
    if (truncate) {
        // Fragments of an interrupted run that left no usable checkpoint: start from
        // empty files, or the writers' hashes would not cover what is already there.
        const std::string fragmented = (fs::path(prepDir) / kFragmentedDirName).string();
        std::error_code ec;
        if (fs::is_directory(fragmented, ec)) {
            for (const auto& entry : fs::directory_iterator(fragmented)) {
                const std::string name = entry.path().filename().string();
                const std::string ext = entry.path().extension().string();
                const bool ours = name.rfind(basename, 0) == 0 &&
                                  (ext == ".tms" || ext == ".tmm" || ext == ".iqs" || ext == ".iqm");
                if (ours) {
                    fs::remove(entry.path());
                }
            }
        }
    }
    tile0Writer = std::make_shared<Tile0Writer>(prepDir, dataFileIndex, basename, -1.0, 2.0);
    tile0Writer->setClock(&stageClock);
    if (enableIQ) {
        iqTileWriter = std::make_shared<IQTileWriter>(prepDir, dataFileIndex, basename);
        iqTileWriter->setClock(&stageClock);
    }
}

void Tiler0::process(StageProgress& progress_) {
    progress = &progress_;
    const FileGroups groups = buildFileGroups();

    createWriters(false);
    checkpointInfo = loadCheckpoint(metadata, groups, reader, tile0Writer, iqTileWriter, logger);
    if (checkpointInfo) {
        haveCheckpoint = true;
        groupIndex = checkpointInfo->groupIndex;
        progress->value.store(checkpointInfo->progress);
        if (checkpointInfo->groupComplete) {
            // That group is finished; go on with the next one, with the budget of this run.
            ++groupIndex;
            checkpointInfo.reset();
        }
    } else {
        // Only a run that writes tiles may clear the fragments of an earlier one.
        if (!planOnly) {
            createWriters(true);
        }
        groupIndex = 0;
    }
    fesBase = 0;
    for (std::uint64_t g = 0; g < groupIndex && g < groups.size(); ++g) {
        fesBase += groups[g].size();
    }

    bool interrupted = false;
    for (; groupIndex < groups.size(); ++groupIndex) {
        if (stopRequested()) {
            logger->info("Stop requested");
            interrupted = true;
            break;
        }
        if (!checkpointInfo) {
            blockReadAhead.reset();
            reader = std::make_shared<GuppiReader>(groups[groupIndex], metadata->swapIQ, metadata->invChanOrder);
            // The spectrum windows 8-bit samples as read.
            reader->keep_8bit_samples(true);
        }
        reader->advance_block(false);
        block = reader->get_block_ptr();
        if (!process_passes()) {
            interrupted = true;
            break;
        }
        fesBase += groups[groupIndex].size();
    }
    if (!planOnly) {
        const std::string fragmentedTmm = tmm_path(prepDir, basename, true);
        const std::string computed = blake3_file_hex(fragmentedTmm);
        // Without any checkpoint the record's hash says nothing yet; no tile can have
        // been written either, since every saved row is followed by a checkpoint.
        const std::string expected = haveCheckpoint ? metadata->tmmHash : blake3_hex(nullptr, 0);
        if (computed != expected) {
            logger->error("tmm hash mismatch: {} != {}", computed, expected);
            throw std::runtime_error("tmm hash mismatch");
        }
    }
    // A stopped stage also ends "done"; `stopped` tells the engine it is not complete.
    // A failed one leaves the record untouched: the error is its outcome.
    progress->stopped.store(interrupted);
    progress->done.store(true);
}

double Tiler0::passWidthHz() const {
    return static_cast<double>(passTileCount) * gridHz;
}

double Tiler0::passCoveredHz() const {
    const double passLow = static_cast<double>(firstActiveFreqInd) * gridHz;
    const double low = std::max(passLow, minFreqHz);
    const double high = std::min(passLow + passWidthHz(), maxFreqHz);
    return std::max(0.0, high - low);
}

bool Tiler0::process_passes() {
    blockReadAhead.reset();
    reader->close_file();
    if (checkpointInfo) {
        progress->value.store(checkpointInfo->progress);
    }
    const double f0 = block->get_chan_freq(0);
    const double fLast = block->get_chan_freq(obsnchan - 1);
    firstActiveFreqInd = static_cast<std::int64_t>((std::min(fLast, f0) * 1e6 - sampleRate * 0.5) / gridHz);
    logger->debug("First active tile({}) = {} MHz", firstActiveFreqInd,
                  static_cast<double>(firstActiveFreqInd) * gridHz * 1e-6);
    fftCount = 0;

    bool interrupted = stopRequested();
    if (interrupted) {
        logger->info("Stop requested");
    }
    while (!interrupted) {
        if (checkpointInfo) {
            logger->info("Found checkpoint");
            firstActiveFreqInd = static_cast<std::int64_t>(checkpointInfo->firstActiveFreqInd);
            passTileCount = std::min<std::uint64_t>(checkpointInfo->passTileCount, passTileCount);
            if (checkpointInfo->passComplete) {
                logger->debug("pass-level checkpoint, advance firstActiveFreqInd");
                firstActiveFreqInd += static_cast<std::int64_t>(checkpointInfo->passTileCount);
                logger->debug("Pass-level checkpoint. Can delete it now");
                checkpointInfo.reset();
            }
        }
        const auto passEnd = firstActiveFreqInd + static_cast<std::int64_t>(passTileCount);
        logger->debug("Using tiles [{}, {}) --> {}-{} MHz", firstActiveFreqInd, passEnd,
                      static_cast<double>(firstActiveFreqInd) * gridHz * 1e-6,
                      static_cast<double>(passEnd) * gridHz * 1e-6);
        std::uint64_t firstChannel = 0;
        if (!setActiveChannels(firstChannel)) {
            logger->info("Unable to find channel containing frequency range of interest. We're done!");
            break;
        }
        const double fa = block->get_chan_freq(firstChannel);
        const double fb = block->get_chan_freq(firstChannel + numActiveChannels - 1);
        minFreqHz = std::min(fb, fa) * 1e6 - sampleRate / 2;
        maxFreqHz = std::max(fb, fa) * 1e6 + sampleRate / 2;
        const bool ascending = fa < fb;
        logger->debug("Channels occupy {}-{} MHz. They are {} in frequency", minFreqHz, maxFreqHz,
                      ascending ? "ascending" : "descending");
        const double passLow = static_cast<double>(firstActiveFreqInd) * gridHz;
        const double passHigh = passLow + passWidthHz();
        // A channel whose band only touches the pass's lower edge counts as active, but the
        // plane opens a tile only where the band's top lies above the tile's lower edge: such
        // a pass opens no tile, none of its tile rows ever ends and its batches beyond the
        // first row are refused as too late. The band ends where this pass begins.
        if (!(minFreqHz + static_cast<double>(numActiveChannels) * sampleRate > passLow)) {
            logger->info("The band ends where this pass begins ({} MHz). We're done!", passLow * 1e-6);
            break;
        }
        logger->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}% of {} MHz", passLow * 1e-6,
                      passHigh * 1e-6, minFreqHz * 1e-6, maxFreqHz * 1e-6,
                      (passHigh - passLow) * 100.0 / (maxFreqHz - minFreqHz), (maxFreqHz - minFreqHz) * 1e-6);
        if (!planOnly) {
            setUpPass(firstChannel, ascending);
            runBlockLoop(firstChannel);
            if (stopRequested()) {
                // The pass did not finish: no final save, no checkpoint beyond the row in flight.
                completeRowSave();
                interrupted = true;
                break;
            }
            finishPass();
        }
        firstActiveFreqInd += static_cast<std::int64_t>(passTileCount);
        fftCount = 0;
        if (stopRequested()) {
            logger->info("Stop requested");
            interrupted = true;
        }
    }
    if (!interrupted && !planOnly) {
        checkpoint(CheckpointKind::GroupComplete);
    }
    logger->info("Done");
    return !interrupted;
}

bool Tiler0::setActiveChannels(std::uint64_t& firstChannel) {
    const double passLow = static_cast<double>(firstActiveFreqInd) * gridHz;
    const double passHigh = passLow + passWidthHz();
    std::vector<double> freqs(obsnchan);
    for (std::uint64_t i = 0; i < obsnchan; ++i) {
        freqs[i] = block->get_chan_freq(i);
        if (logger->should_log(spdlog::level::trace)) {
            logger->trace("Channel {} frequency: {} - {} MHz", i, (freqs[i] * 1e6 - sampleRate * 0.5) * 1e-6,
                          (freqs[i] * 1e6 + sampleRate * 0.5) * 1e-6);
        }
    }
    const ActiveChannels active = find_active_channels(freqs, sampleRate, passLow, passHigh);
    numActiveChannels = active.count;
    firstChannel = active.first;
    logger->info("active channels: [{}, {})", active.first, active.first + active.count);
    return active.count != 0;
}

void Tiler0::setUpPass(std::uint64_t firstChannel, bool ascending) {
    blockReadAhead.reset();
    reader->close_file();
    if (!reader->advance_block(false)) {
        throw std::runtime_error("Failed to read first header!");
    }
    block = reader->get_block_ptr();
    startTime = block->get_start_time();
    reader->close_file();

    g2s = std::make_shared<GuppiToSpectrum>(nfft, overlap, numActiveChannels, batchRows, ascending, rowPeriod,
                                            minFreqHz, static_cast<double>(numActiveChannels) * sampleRate, logger);
    g2s->setKeepIQ(enableIQ);
    tf = std::make_shared<Plane>(tile0Writer, gridSec, gridHz, tileHeight, tileWidth);
    // The tiles read each batch where the spectrum left it, while the next ones fill other
    // slots: the spectrum computes up to half the slots' batches at once, and the tiles may
    // still read the batches of the other half.
    const std::size_t slots = batchSlots();
    batchesAhead = slots / 2;
    g2s->setBatchSlots(slots);
    tf->readBatchesInPlace(slots - batchesAhead);
    tf->setFrequencyRange(firstActiveFreqInd, static_cast<std::int64_t>(passTileCount));
    const double passLow = static_cast<double>(firstActiveFreqInd) * gridHz;
    if (enableIQ) {
        iq = std::make_unique<IQRows>(iqTileWriter, gridSec, gridHz, tileHeight, tileWidth, nfft, ascending, rowPeriod,
                                      batchPeriod, logger);
        // IQ tiles are appended after the spectrogram row in flight and its checkpoint.
        iq->setBeforeSave([this] { completeRowSave(); });
        iq->startPass(startTime, static_cast<std::int64_t>(firstChannel), numActiveChannels, sampleRate, minFreqHz,
                      std::make_pair(passLow, passLow + passWidthHz()));
        iq->setFrontEndSetting(static_cast<std::int64_t>(fesBase));
    }
    timeStamp = startTime;
    g2s->StartTime = timeStamp;
    currentTimeIndex = grid_index(gridSec, g2s->StartTime);
    tf->setTimeIndex(currentTimeIndex);
    if (enableIQ) {
        iq->setTime(g2s->StartTime);
    }
    resumedBlockPending = false;
    overlapSaves = overlapFits();
    logger->info(overlapSaves ? "Tile rows are saved while the next row fills"
                              : "Tile rows are saved in turn: the memory budget holds no second row");
    readAhead = readAheadFits();
    logger->info(readAhead ? "Blocks are read while the block before is transformed"
                           : "Blocks are read in turn: the memory budget holds no second block");
    if (checkpointInfo) {
        resumeInsidePass(firstChannel);
    }
}

double Tiler0::passRowBytes(double bytesPerPixel) const {
    // The tiles of one row that this pass fills: those of the pass its channels reach.
    const auto low =
        std::max<std::int64_t>(firstActiveFreqInd, static_cast<std::int64_t>(std::floor(minFreqHz / gridHz)));
    const auto high = std::min<std::int64_t>(firstActiveFreqInd + static_cast<std::int64_t>(passTileCount),
                                             static_cast<std::int64_t>(std::ceil(maxFreqHz / gridHz)));
    const double tiles = static_cast<double>(std::max<std::int64_t>(high - low, 0));
    const double pixels = static_cast<double>(tileHeight) * static_cast<double>(tileWidth);
    return tiles * pixels * bytesPerPixel;
}

std::size_t Tiler0::batchSlots() const {
    // Batches of a wide pass are large (all the more with their complex bins): their slots
    // stay within about a sixteenth of the budget, from 64 to 128 MiB. Up to 32 slots let the
    // tiles lag a block or two behind the spectrum (a block of 32768 samples holds six batches of
    // ten rows at nfft 1024, half overlapping), so that the spectrum does not wait for the
    // placing of the block before while the helpers share the cores.
    const double slotsBytes = std::clamp(static_cast<double>(budgetGB) * 1e9 / 16.0, 64.0 * (1 << 20),
                                         128.0 * (1 << 20));
    const double batchBytes = static_cast<double>(batchRows) * static_cast<double>(numActiveChannels) *
                              static_cast<double>(nfft) * (enableIQ ? 4.0 + 16.0 : 4.0);
    return std::clamp<std::size_t>(static_cast<std::size_t>(slotsBytes / batchBytes), 4, 32);
}

bool Tiler0::overlapFits() const {
    // The pass's own bytes a pixel, and a second spectrogram row (power and mask) for the row being saved.
    const double bytes = passRowBytes((enableIQ ? 22.0 : 5.0) + 5.0);
    return bytes <= static_cast<double>(budgetGB) * 1e9;
}

bool Tiler0::readAheadFits() const {
    // The block read ahead holds the pass's channels of both polarisations: two bytes a
    // complex value as read from 8-bit data, eight as floats from 2-bit data.
    const auto& header = block->header;
    const double bytesPerValue = header.nbits == 8 ? 2.0 : 8.0;
    const double blockBytes = static_cast<double>(header.ntime) * static_cast<double>(numActiveChannels) *
                              static_cast<double>(header.npol) * bytesPerValue;
    const double rows = passRowBytes((enableIQ ? 22.0 : 5.0) + (overlapSaves ? 5.0 : 0.0));
    return rows + blockBytes <= static_cast<double>(budgetGB) * 1e9;
}

ReaderPosition Tiler0::readerPosition() const {
    if (blockReadAhead) {
        return blockReadAhead->position();
    }
    return ReaderPosition{reader->get_current_filename(), reader->get_file_position(), reader->get_file_index(),
                          reader->get_block_index()};
}

void Tiler0::startRowSave() {
    // The row's tiles are quantised, encoded and written on the writer's threads while the
    // next row fills tiles of its own (they come back for the row after it), and then its
    // checkpoint: the collection details that go with it carry the power range widened by
    // the row's tiles, in a copy of the record the stage leaves alone until the task is done.
    // Until the row is back, only this task uses the writers and the checkpoint's buffers:
    // every other save and every checkpoint first waits for it (completeRowSave), so
    // appends and checkpoints keep their order.
    auto record = std::make_shared<TMCMetadata>(*metadata);
    rowInFlight = std::async(std::launch::async, [this, record, pending = takeCheckpoint(CheckpointKind::IntraPass),
                                                  row = tf->takeRow()]() mutable {
        SavedRow result;
        StageClock clock;
        result.ranges = tile0Writer->saveTiles(row, &clock);
        result.tiles = std::move(row);
        for (const auto& range : result.ranges) {
            if (!range) continue;
            record->bounds.power.min = std::min(record->bounds.power.min, range->first);
            record->bounds.power.max = std::max(record->bounds.power.max, range->second);
        }
        {
            StagePhase writing(&clock, StageClock::Phase::Write);
            saveCheckpoint(record, pending.readerPosition, tile0Writer, iqTileWriter, spectraBuffer, iqBuffers,
                           pending.batchRows, *pending.info, logger, &nextWholeTmmCheck);
        }
        result.tmmHash = record->tmmHash;
        result.iqmHash = record->iqmHash;
        result.encodeSeconds = clock.seconds(StageClock::Phase::Encode);
        result.writeSeconds = clock.seconds(StageClock::Phase::Write);
        result.hashSeconds = clock.seconds(StageClock::Phase::HashCipher);
        return result;
    });
}

void Tiler0::completeRowSave() {
    if (!rowInFlight.valid()) {
        return;
    }
    SavedRow row;
    {
        StagePhase waiting(&stageClock, StageClock::Phase::Waiting);
        row = rowInFlight.get();
    }
    stageClock.book(StageClock::Phase::Encode, row.encodeSeconds);
    stageClock.book(StageClock::Phase::Write, row.writeSeconds);
    stageClock.book(StageClock::Phase::HashCipher, row.hashSeconds);
    tf->poolTiles(std::move(row.tiles));
    tf->addSavedRanges(row.ranges);
    updatePowerBounds(*tf);
    // The checkpoint written with the row set these in its copy of the record.
    metadata->tmmHash = row.tmmHash;
    metadata->iqmHash = row.iqmHash;
    haveCheckpoint = true;
    progress->checkpoints.fetch_add(1);
}

}  // namespace telmora
