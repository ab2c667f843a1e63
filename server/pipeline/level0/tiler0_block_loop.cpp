// The block loop of a stage-1 pass: blocks read in turn, their spectrum rows computed a
// block at a time and handed to the tiles batch by batch, rows of tiles saved as the data
// moves past them, and gaps in the recording turned into zeros or later rows of tiles.

#include "server/pipeline/level0/tiler0.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/storage/tmc_metadata.h"
#include "server/pipeline/level0/iq_rows.h"
#include "server/pipeline/level0/plane.h"
#include "server/pipeline/level0/tile_placement.h"
#include "server/pipeline/raw/block_read_ahead.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"
#include "server/pipeline/stage_support/stage_progress.h"

namespace telmora {

void Tiler0::runBlockLoop(std::uint64_t firstChannel) {
    while (!stopRequested()) {
        if (limitNumFFTs != 0 && fftCount >= limitNumFFTs) {
            logger->info("Limiting number of FFTs to {}", limitNumFFTs);
            break;
        }
        const bool resumed = resumedBlockPending;
        if (resumed) {
            resumedBlockPending = false;
            checkpointInfo.reset();
        } else {
            samps = 0;
            bool read = false;
            if (readAhead) {
                if (!blockReadAhead) {
                    blockReadAhead =
                        std::make_unique<BlockReadAhead>(reader, firstChannel, numActiveChannels, &stageClock);
                }
                StagePhase waiting(&stageClock, StageClock::Phase::Waiting);
                read = blockReadAhead->next();
                block = blockReadAhead->block();
            } else {
                StagePhase reading(&stageClock, StageClock::Phase::Read);
                read = reader->advance_block(true, firstChannel, numActiveChannels);
                block = reader->get_block_ptr();
            }
            if (!read) {
                logger->debug("Completed reading input");
                break;
            }
            if (enableIQ) {
                iq->setFrontEndSetting(static_cast<std::int64_t>(fesBase + readerPosition().fileIndex));
            }
        }
        const std::uint64_t n = block->header.ntime;
        curBlockTimeStamp = block->get_start_time();

        if (!resumed && curBlockTimeStamp != timeStamp) {
            const bool dropped = handleTimeGap();
            logger->debug("Handled time gap. g2s->StartTime = {}", g2s->StartTime);
            if (dropped) {
                continue;
            }
        } else {
            logger->trace("WITHIN: curBlockTimeStamp = {}, timeStamp = {}", curBlockTimeStamp, timeStamp);
        }

        {
            StagePhase computing(&stageClock, StageClock::Phase::Spectrum);
            g2s->loadBlock(*block);
        }
        logReadState();

        bool limited = false;
        while (n >= g2s->fftSampNeeded + samps) {
            computeFFTs(limitNumFFTs != 0 ? limitNumFFTs - fftCount : n, true);
            if (limitNumFFTs != 0 && fftCount >= limitNumFFTs) {
                logger->info("Limiting number of FFTs to {}", limitNumFFTs);
                limited = true;
                break;
            }
        }
        if (limited) {
            continue;
        }
        const std::uint64_t r = n - samps;
        if (r == 0) {
            continue;
        }
        logger->trace("Handle {} unprocessed samples", r);
        const std::uint64_t k = std::min<std::uint64_t>(nfft - g2s->fftSamp, r);
        {
            StagePhase computing(&stageClock, StageClock::Phase::Spectrum);
            g2s->copySamples(samps, k);
        }
        timeStamp = curBlockTimeStamp + static_cast<double>(samps) / sampleRate;
    }
    if (stopRequested()) {
        logger->info("Stop requested");
    }
}

void Tiler0::finishPass() {
    completeRowSave();
    if (g2s->currentRow != 0) {
        addPartialBatch();
    }
    if (enableIQ && iq->hasUnsavedTiles()) {
        logger->debug("Save last iq tiles to disk");
        iq->saveRow();
    }
    // The partial batch may have filled a row whose save is in flight.
    completeRowSave();
    if (tf->hasUnsavedTiles()) {
        logger->debug("Save last tiles to disk");
        tf->saveTiles();
        updatePowerBounds(*tf);
    }
    // Always, even when the last row was saved already: the record's hashes must
    // cover the IQ tiles saved since, and a resume must see the pass as complete.
    checkpoint(CheckpointKind::PassComplete);
    tf->recycleTiles();
    tile0Writer->releaseSpareBuffers();
}

void Tiler0::computeFFTs(std::uint64_t maxRows, bool countProgress) {
    logger->trace("FFTs for samps {}", samps);
    logger->trace("    row {}, time = {}", g2s->currentRow, timeStamp);
    const std::uint64_t firstSamps = samps;
    const std::uint64_t firstNeed = g2s->fftSampNeeded;
    const std::uint64_t firstRow = g2s->currentRow;
    std::uint64_t rows = 0;
    {
        // As many rows as the block holds, up to the batches the tiles may still be reading.
        StagePhase computing(&stageClock, StageClock::Phase::Spectrum);
        rows = g2s->computeRowsAhead(samps, std::min(maxRows, batchesAhead * batchRows - firstRow));
    }
    // Each batch is handed on as if its rows had been computed on their own: with the time
    // and block position, row count and progress that follow its last row.
    const double share = passCoveredHz() * rowPeriod;
    std::uint64_t done = 0;
    while (done < rows) {
        const std::uint64_t inBatch = done == 0 ? firstRow : 0;
        const std::uint64_t segment = std::min(rows - done, batchRows - inBatch);
        done += segment;
        samps = firstSamps + firstNeed + (done - 1) * step;
        timeStamp = curBlockTimeStamp + static_cast<double>(samps) / sampleRate;
        // Counted before the batch is handed on: a checkpoint written then covers these rows.
        fftCount += segment;
        // Each row's share of the progress follows its row; the last row's follows the hand-on.
        for (std::uint64_t r = 1; countProgress && r < segment; ++r) {
            progress->add_value(share);
        }
        if (inBatch + segment == batchRows) {
            addCompleteBatch();
        }
        if (countProgress) {
            progress->add_value(share);
        }
    }
}

void Tiler0::addCompleteBatch() {
    StagePhase tiling(&stageClock, StageClock::Phase::Tiles);
    logger->debug("Adding complete batch of spectrum to tiles at time {}", g2s->StartTime);
    int rc = tf->addSpectrum(batchView(), batchRows, 0.0);
    if (rc == 1) {
        logger->debug("tf.addCompleteBatch: saveFilledTiles");
        rc = saveFilledTiles(batchRows);
    }
    if (rc != 0) {
        throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", rc));
    }
    if (enableIQ) {
        logger->debug("Adding complete batch of iq to tiles at time {}", g2s->StartTime);
        iq->add(batchView(), batchRows);
    }
    g2s->StartTime = timeStamp - static_cast<double>(overlap) / sampleRate;
    g2s->nextBatchSlot();
}

SpectrumBatchView Tiler0::batchView() const {
    return SpectrumBatchView{g2s->specBatch, g2s->batchMask,    g2s->iqBatch,   g2s->StartTime,
                             g2s->rowPeriod, g2s->lowestFreqHz, g2s->bandwidthHz};
}

void Tiler0::addPartialBatch() {
    StagePhase tiling(&stageClock, StageClock::Phase::Tiles);
    const std::uint64_t rows = g2s->currentRow;
    logger->debug("adding partial batch at time {} with only {} of {} rows", g2s->StartTime, rows, batchRows);
    int rc = tf->addSpectrum(batchView(), rows, 0.0);
    if (rc == 1) {
        logger->debug("tf.addPartialBatch: saveFilledTiles");
        rc = saveFilledTiles(rows);
    }
    if (rc != 0) {
        throw std::runtime_error(fmt::format("tf.addSpectrum final pass: unexpected return value: {}", rc));
    }
    if (enableIQ) {
        rc = iq->add(batchView(), rows);
        if (rc != 0) {
            throw std::runtime_error(fmt::format("iq.addSpectrum final pass: unexpected return value: {}", rc));
        }
    }
    g2s->nextBatchSlot();
    g2s->reset();
}

int Tiler0::saveFilledTiles(std::uint64_t rows) {
    logger->debug("save tiles to disk for time {} = index {}", g2s->StartTime, currentTimeIndex);
    if (overlapSaves) {
        // The row before is written first, so that rows and checkpoints keep their order.
        completeRowSave();
        ++currentTimeIndex;
        batchRowsInFlight = rows;
        startRowSave();
        batchRowsInFlight = 0;
    } else {
        tf->saveTiles();
        updatePowerBounds(*tf);
        ++currentTimeIndex;
        // The batch being added (its `rows` rows) goes into the next row after the
        // save; a resume re-adds exactly those rows.
        batchRowsInFlight = rows;
        checkpoint(CheckpointKind::IntraPass);
        batchRowsInFlight = 0;
        tf->recycleTiles();
    }
    tf->setTimeIndex(currentTimeIndex);
    return tf->addSpectrum(batchView(), rows, 0.0);
}

void Tiler0::updatePowerBounds(Plane& plane) {
    const auto [lo, hi] = plane.powerRange();
    metadata->bounds.power.min = std::min(metadata->bounds.power.min, lo);
    metadata->bounds.power.max = std::max(metadata->bounds.power.max, hi);
}

bool Tiler0::handleTimeGap() {
    const PrecTime gap = curBlockTimeStamp - timeStamp;
    const auto g = static_cast<std::int64_t>(std::llround(gap.to_double() * sampleRate));
    const std::int64_t newTimeIndex = grid_index(gridSec, curBlockTimeStamp);
    logger->debug("Handle time gap: {} vs {} = {} secs = {} samples", curBlockTimeStamp, timeStamp, gap.to_double(), g);
    if (g < 0) {
        logger->warn("Negative sample gap: {} samples. Dropping block", g);
        return true;
    }
    const std::int64_t rowGap = g / static_cast<std::int64_t>(step);
    if (g < static_cast<std::int64_t>(g2s->fftSampNeeded)) {
        logger->warn("Adding {} zeros to rawSplitBlock", g);
        g2s->addZeros(static_cast<std::uint64_t>(g));
        timeStamp = curBlockTimeStamp;
        return false;
    }
    logger->warn("sample gap big enough to fill current FFT row");
    g2s->addZeros(g2s->fftSampNeeded);
    computeFFTs(1, false);
    if (static_cast<std::int64_t>(g2s->fftSampNeeded) == g) {
        logger->warn("sample gap == fftSampNeeded");
        return false;
    }
    if (rowGap != 0) {
        logger->warn("row gap: {} rows. fftSampNeeded = {}", rowGap, g2s->fftSampNeeded);
        if (g2s->currentRow != 0) {
            logger->warn("currentRow != 0, so we need to complete the current batch");
            addPartialBatch();
            g2s->StartTime = curBlockTimeStamp;
        }
    }
    if (currentTimeIndex < newTimeIndex) {
        logger->warn("currentTimeIndex < newTimeIndex: {} < {}", currentTimeIndex, newTimeIndex);
        moveToTimeIndex(newTimeIndex);
    }
    return false;
}

void Tiler0::moveToTimeIndex(std::int64_t newTimeIndex) {
    completeRowSave();
    const PrecTime batchStart = curBlockTimeStamp;
    // Rows still in the batch belong to the row being left: hand them on first.
    if (g2s->currentRow != 0) {
        addPartialBatch();
    }
    completeRowSave();
    tf->saveTiles();
    updatePowerBounds(*tf);
    // The IQ row in progress is saved before the checkpoint when the new batch lies beyond it.
    if (enableIQ) {
        iq->moveTo(batchStart);
    }
    currentTimeIndex = newTimeIndex;
    g2s->reset();
    g2s->StartTime = batchStart;
    timeStamp = batchStart;
    checkpoint(CheckpointKind::IntraPass);
    tf->recycleTiles();
    tf->setTimeIndex(currentTimeIndex);
}

void Tiler0::logReadState() {
    if (!logger->should_log(spdlog::level::trace)) {
        return;
    }
    logger->trace("Current Time: {}", timeStamp);
    const ReaderPosition position = readerPosition();
    logger->trace("    Successfully read block {}", position.blockIndex);
    logger->trace("    samples/chan/pol: {}", block->header.ntime);
    logger->trace("    File pos: {}", position.filePosition);
    logger->trace("    FFT batch row ({} total): {}", batchRows, g2s->currentRow);
    logger->trace("    Samples needed for this FFT row: {}", g2s->fftSampNeeded);
    logger->trace("    Start time for this FFT batch: {}", g2s->StartTime);
}

}  // namespace telmora
