// Resuming stage 1 inside a pass: the restored tile row, the IQ row in progress rebuilt
// from the raw data, and the DFT input primed as the interrupted run left it.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"
#include "server/pipeline/level0/iq_rows.h"
#include "server/pipeline/level0/level0_checkpoint.h"
#include "server/pipeline/level0/plane.h"
#include "server/pipeline/level0/tile_placement.h"
#include "server/pipeline/level0/tiler0.h"

namespace telmora {

void Tiler0::resumeInsidePass(std::uint64_t firstChannel) {
    const Level0CheckpointInfo& info = *checkpointInfo;
    logger->info("Intra-pass checkpoint. Skip ahead");
    currentTimeIndex = static_cast<std::int64_t>(info.currentTimeIndex);
    tf->setTimeIndex(currentTimeIndex);
    // The row limit counts the rows of the whole pass, including those of the interrupted run.
    fftCount = info.rowsComputed;
    if (info.numActiveChannels != numActiveChannels || info.minFreqHz != minFreqHz) {
        throw std::runtime_error(fmt::format(
            "Checkpoint pass has {} channels from {} Hz but this pass has {} channels from {} Hz",
            info.numActiveChannels, info.minFreqHz, numActiveChannels, minFreqHz));
    }
    const std::uint64_t savedRows = info.spectra.empty() ? 0 : static_cast<std::uint64_t>(info.spectra.rows);
    if (enableIQ) {
        // IQ rows of tiles do not end with the spectrogram rows, so the IQ row in
        // progress at the checkpoint is rebuilt from the raw data; where that is not
        // possible it restarts with the saved batch.
        if (savedRows == 0 || !replayIQRow(firstChannel, info)) {
            iq->restartAt(info.startTime);
        }
        iq->setFrontEndSetting(static_cast<std::int64_t>(fesBase + info.fileIndex));
    }

    // The saved batch goes back into the restored tile row, exactly as the
    // interrupted run re-added it after saving the row before.
    if (savedRows != 0) {
        const double bandwidth = static_cast<double>(info.numActiveChannels) * sampleRate;
        const SpectrumBatchView saved{info.spectra,
                                      cv::Mat(info.spectra.rows, info.spectra.cols, CV_8UC1, cv::Scalar(255)),
                                      info.iqSpectra,
                                      info.startTime,
                                      rowPeriod,
                                      info.minFreqHz,
                                      bandwidth};
        const int rc = tf->addSpectrum(saved, savedRows, bandwidth);
        if (rc != 0) {
            throw std::runtime_error(
                fmt::format("tf.addSpectrum of the checkpoint batch: unexpected return value {}", rc));
        }
        if (enableIQ) {
            if (info.iqSpectra.size() != 2) {
                throw std::runtime_error("Checkpoint IQ batch does not hold both polarisations");
            }
            iq->add(saved, savedRows);
        }
    }

    if (!reader->advance_to_block(info.fileIndex, info.blockIndex, firstChannel, numActiveChannels)) {
        throw std::runtime_error("Failed to skip to block for checkpoint");
    }
    block = reader->get_block_ptr();
    samps = info.blockSampleOffset;
    timeStamp = block->get_start_time() + static_cast<double>(samps) / sampleRate;

    // A full batch was saved right after a row was computed: the uninterrupted run
    // carries the second half of that row's input into the next row. A partial or
    // absent batch was followed by an empty input.
    if (savedRows == batchRows) {
        primeCarry(firstChannel, samps);
        g2s->StartTime = timeStamp - static_cast<double>(overlap) / sampleRate;
    } else {
        g2s->StartTime = timeStamp;
    }
    // Only a time gap saves a row before any sample of its block is used. The block then
    // lies in a later tile row when the interrupted run went on to move there (saving the
    // row just restored): move there too, or its batches would be refused as too late.
    if (samps == 0) {
        const std::int64_t blockRow = grid_index(gridSec, block->get_start_time());
        if (currentTimeIndex < blockRow) {
            logger->warn("currentTimeIndex < newTimeIndex: {} < {}", currentTimeIndex, blockRow);
            curBlockTimeStamp = block->get_start_time();
            moveToTimeIndex(blockRow);
        }
    }
    resumedBlockPending = true;
}

bool Tiler0::replayIQRow(std::uint64_t firstChannel, const Level0CheckpointInfo& info) {
    // Blocks of the group from its start to the checkpoint's block; the replay needs
    // them contiguous, so that sample counts stand for times.
    struct BlockSpan {
        std::uint64_t fileIndex;
        std::uint64_t blockIndex;
        std::uint64_t firstSample;  // counted from the pass start
        std::uint64_t ntime;
        PrecTime start;
    };
    std::vector<BlockSpan> spans;
    reader->close_file();
    std::uint64_t samples = 0;
    PrecTime expected = startTime;
    while (reader->advance_block(false)) {
        const std::uint64_t n = block->header.ntime;
        const PrecTime start = block->get_start_time();
        if (start != expected) {
            logger->warn("IQ row in progress cannot be rebuilt across a gap in the raw data");
            reader->close_file();
            return false;
        }
        spans.push_back({reader->get_file_index(), reader->get_block_index(), samples, n, start});
        samples += n;
        expected = start + static_cast<double>(n) / sampleRate;
        if (reader->get_file_index() == info.fileIndex && reader->get_block_index() == info.blockIndex) {
            break;
        }
    }
    reader->close_file();
    if (spans.empty() || spans.back().fileIndex != info.fileIndex || spans.back().blockIndex != info.blockIndex) {
        return false;
    }

    // The IQ row holding the batches before the checkpoint's, and the first batch that
    // reached into it: the interrupted run filled the row from that batch on.
    const PrecTime checkpointBatch = info.startTime;
    auto row = static_cast<std::int64_t>(std::floor(((checkpointBatch - startTime) / gridSec).to_double()));
    if (row > 0 && !(gridSec * row + startTime != checkpointBatch)) {
        --row;
    }
    const PrecTime rowStart = gridSec * std::max<std::int64_t>(row, 0) + startTime;
    std::uint64_t firstBatch = 0;
    if (row > 0) {
        const double x = (rowStart - startTime).to_double() / batchPeriod;
        firstBatch = static_cast<std::uint64_t>(std::max(0.0, std::floor(x) - 1.0));
        while (!(startTime + batchPeriod * static_cast<double>(firstBatch + 1) > rowStart)) {
            ++firstBatch;
        }
    }
    const std::uint64_t firstSample = firstBatch * batchRows * step;
    const auto locate = [&spans](std::uint64_t sample) -> const BlockSpan* {
        for (const auto& span : spans) {
            if (sample < span.firstSample + span.ntime) return &span;
        }
        return nullptr;
    };
    const BlockSpan* from = locate(firstSample);
    const BlockSpan* carryEnd = locate(firstSample + overlap);
    if (!from || !carryEnd) {
        return false;
    }

    const bool ascending = g2s->ascending;
    GuppiToSpectrum replay(nfft, overlap, numActiveChannels, batchRows, ascending, rowPeriod, minFreqHz,
                           static_cast<double>(numActiveChannels) * sampleRate, logger);
    if (firstBatch == 0) {
        replay.StartTime = startTime;
        iq->setTime(startTime);
    } else {
        // As the interrupted run set it: the time of the sample after the carry, less the carry.
        const PrecTime carryTime = carryEnd->start + static_cast<double>(firstSample + overlap - carryEnd->firstSample) /
                                                         sampleRate;
        replay.StartTime = carryTime - static_cast<double>(overlap) / sampleRate;
        iq->setTime(replay.StartTime + batchPeriod);
    }
    logger->info("Rebuilding the IQ row in progress from batch {}", firstBatch);

    if (!reader->advance_to_block(from->fileIndex, from->blockIndex, firstChannel, numActiveChannels)) {
        throw std::runtime_error("Failed to skip to block for checkpoint");
    }
    std::uint64_t at = firstSample - from->firstSample;
    while (true) {
        iq->setFrontEndSetting(static_cast<std::int64_t>(fesBase + reader->get_file_index()));
        const PrecTime blockStart = block->get_start_time();
        const std::uint64_t n = block->header.ntime;
        replay.loadBlock(*block);
        while (n >= replay.fftSampNeeded + at) {
            bool complete = false;
            replay.computeRow(at, complete);
            if (complete) {
                if (!(replay.StartTime < checkpointBatch)) {
                    return true;
                }
                const SpectrumBatchView view{replay.specBatch,  replay.batchMask,    replay.iqBatch,
                                             replay.StartTime,  replay.rowPeriod,    replay.lowestFreqHz,
                                             replay.bandwidthHz};
                iq->add(view, batchRows);
                const PrecTime ts = blockStart + static_cast<double>(at) / sampleRate;
                replay.StartTime = ts - static_cast<double>(overlap) / sampleRate;
                if (!(replay.StartTime < checkpointBatch)) {
                    return true;
                }
            }
        }
        if (n > at) {
            std::uint64_t tailAt = at;
            replay.copySamples(tailAt, std::min<std::uint64_t>(nfft - replay.fftSamp, n - at));
        }
        if (reader->get_file_index() == info.fileIndex && reader->get_block_index() == info.blockIndex) {
            return true;
        }
        if (!reader->advance_block(true, firstChannel, numActiveChannels)) {
            return true;
        }
        at = 0;
    }
}

void Tiler0::primeCarry(std::uint64_t firstChannel, std::uint64_t samplesInBlock) {
    const std::uint64_t half = nfft - step;
    const std::uint64_t fromCurrent = std::min(half, samplesInBlock);
    const std::uint64_t fromBefore = half - fromCurrent;
    const std::uint64_t fileIndex = reader->get_file_index();
    const std::uint64_t blockIndex = reader->get_block_index();
    const PrecTime currentStart = block->get_start_time();

    if (fromBefore != 0) {
        // The carry began in the block before; take its tail when that block runs
        // straight into this one, else the interrupted run had zeros there.
        bool filled = false;
        if (blockIndex > 1) {
            if (!reader->advance_to_block(fileIndex, blockIndex - 1, firstChannel, numActiveChannels)) {
                throw std::runtime_error("Failed to skip to block for checkpoint");
            }
            const std::uint64_t n = block->header.ntime;
            const PrecTime prevEnd = block->get_start_time() + static_cast<double>(n) / sampleRate;
            if (n >= fromBefore && !(prevEnd != currentStart)) {
                g2s->loadBlock(*block);
                std::uint64_t at = n - fromBefore;
                g2s->copySamples(at, fromBefore);
                filled = true;
            }
            if (!reader->advance_to_block(fileIndex, blockIndex, firstChannel, numActiveChannels)) {
                throw std::runtime_error("Failed to skip to block for checkpoint");
            }
        }
        if (!filled) {
            g2s->addZeros(fromBefore);
        }
    }
    g2s->loadBlock(*block);
    std::uint64_t at = samplesInBlock - fromCurrent;
    g2s->copySamples(at, fromCurrent);
}

}  // namespace telmora
