/*
 * Turns raw recordings into level-0 tiles on a grid of time and frequency, with IQ tiles beside
 * the spectrogram when enabled. process groups the raw files by frequency; process_passes cuts a
 * group's band into passes that fit the memory budget and reads the group again for each.
 * runBlockLoop feeds blocks to the FFT stage, whose batches go to the planes that fill rows of
 * tiles. A checkpoint follows each saved spectrogram row, pass and group, and resumeInsidePass
 * rebuilds the state from it. samps, timeStamp and g2s->StartTime form one clock and must move
 * together.
 */
#include "server/pipeline/tiler0.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/guppi_reader.h"
#include "server/pipeline/guppi_to_spectrum.h"
#include "server/pipeline/iq_plane.h"
#include "server/pipeline/iq_tile_writer.h"
#include "server/pipeline/level0_checkpoint.h"
#include "server/pipeline/memory_budget.h"
#include "server/pipeline/plane.h"
#include "server/pipeline/stage_progress.h"
#include "server/pipeline/tile0_writer.h"
#include "server/pipeline/tile_placement.h"

namespace telmora {

namespace fs = std::filesystem;

// Divides the budget, in units of 1e9 bytes, by the bytes one tile needs. With 8 GB, tiles of 1024
// by 1024 and no IQ, a tile takes 5242880 bytes and 1525 fit; a budget too small for one tile
// still gives 1.
std::uint64_t pass_tile_count(double budgetGB, std::uint64_t tileHeight, std::uint64_t tileWidth, bool enableIQ) {
    const double bytesPerPixel = enableIQ ? 22.0 : 5.0;
    const double count = budgetGB * 1e9 /
                         (static_cast<double>(tileHeight) * bytesPerPixel * static_cast<double>(tileWidth));
    return static_cast<std::uint64_t>(std::max(count, 1.0));
}

ActiveChannels find_active_channels(const std::vector<double>& chanFreqsMHz, double sampleRate, double lowHz,
                                    double highHz) {
    ActiveChannels active;
    for (std::uint64_t i = 0; i < chanFreqsMHz.size(); ++i) {
        const double lo = chanFreqsMHz[i] * 1e6 - sampleRate * 0.5;
        const double hi = chanFreqsMHz[i] * 1e6 + sampleRate * 0.5;
        if (hi < lowHz || lo > highHz) {
            continue;
        }
        if (active.count == 0) {
            active.first = i;
        }
        // first and count describe one unbroken run, which holds as long as the channel
        // frequencies rise or fall steadily with the index.
        ++active.count;
    }
    return active;
}

FileGroups group_files_by_frequency(const std::vector<std::string>& paths, const std::vector<double>& obsfreqs) {
    FileGroups groups;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Compares neighbours, so a frequency that comes back opens a new group: 1400, 1400, 1500,
        // 1400 gives three groups. `obsfreqs` needs one entry per path.
        if (i == 0 || obsfreqs[i] != obsfreqs[i - 1]) {
            groups.emplace_back();
        }
        groups.back().push_back(paths[i]);
    }
    return groups;
}

// Members are initialised in the order the class declares them: basename has to come before
// metadata, which moves the pointer out of metadata_, and metadata before the members read from
// it.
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
    passTileCount = pass_tile_count(budget, tileHeight, tileWidth, enableIQ);

    if (metadata->iqFiles.empty()) {
        throw std::runtime_error("The collection names no raw file");
    }
    // The first header of the first raw file sets the sample rate, channel count and row timing
    // for the whole run; the start time is read again for each pass.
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
    // Successive rows share `overlap` samples, so a row starts step samples after the one before:
    // nfft 1024 and overlap 512 give a row every 512 samples.
    rowPeriod = static_cast<double>(step) / sampleRate;
    batchPeriod = static_cast<double>(batchRows) * rowPeriod;
}

Tiler0::~Tiler0() {
    logger->debug("Tiler0 destructor");
}

void Tiler0::request_stop() {
    // Sets a flag and returns. It is polled between blocks, passes and groups, so the rows of a
    // block already in hand are still computed.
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
        // With an error code a missing directory reads as false instead of throwing, so a first
        // run passes through.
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
    if (enableIQ) {
        iqTileWriter = std::make_shared<IQTileWriter>(prepDir, dataFileIndex, basename);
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
    // fesBase counts the raw files of earlier groups, so that adding the reader's file index
    // numbers a file across all groups: after groups of 3 and 2 files the third starts at 5.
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
        // For a group resumed inside, the reader given to loadCheckpoint stays in use; other
        // groups get a new one.
        if (!checkpointInfo) {
            reader = std::make_shared<GuppiReader>(groups[groupIndex], metadata->swapIQ, metadata->invChanOrder);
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
    // Stored after `stopped`, so that whoever sees done set reads the final value of stopped.
    progress->done.store(true);
}

double Tiler0::passWidthHz() const {
    return static_cast<double>(passTileCount) * gridHz;
}

// Works upwards through the group's band, one pass of passTileCount tile columns at a time, until
// no channel overlaps the next pass. Returns false when a stop request cut it short, so that
// process leaves the group open.
bool Tiler0::process_passes() {
    reader->close_file();
    if (checkpointInfo) {
        progress->value.store(checkpointInfo->progress);
    }
    const double f0 = block->get_chan_freq(0);
    const double fLast = block->get_chan_freq(obsnchan - 1);
    // Takes the lower edge of the lowest channel, whichever end of the list it is at, and cuts it
    // to a grid index: a channel at 1400.3 MHz, 2 MHz wide, on a 1 MHz grid starts in tile 1399.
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
            // The count is capped by both the checkpoint and this run's memory budget.
            passTileCount = std::min<std::uint64_t>(checkpointInfo->passTileCount, passTileCount);
            if (checkpointInfo->passComplete) {
                logger->debug("pass-level checkpoint, advance firstActiveFreqInd");
                // Steps over the tiles the checkpoint covers, which is its own count and not the
                // capped one: a finished pass of 50 tiles from 100 is followed by one from 150,
                // even if this run can hold just 30.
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
        logger->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}% of {} MHz", passLow * 1e-6,
                      passHigh * 1e-6, minFreqHz * 1e-6, maxFreqHz * 1e-6,
                      (passHigh - passLow) * 100.0 / (maxFreqHz - minFreqHz), (maxFreqHz - minFreqHz) * 1e-6);
        if (!planOnly) {
            setUpPass(firstChannel, ascending);
            runBlockLoop(firstChannel);
            // runBlockLoop returns in the same way for a stop and for the end of input, so the
            // flag tells them apart.
            if (stopRequested()) {
                // The pass did not finish: no final save, no checkpoint.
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

// Builds the per-pass objects and sets the clocks to the group's start. A resume comes last,
// because it overwrites the time index and clocks set here.
void Tiler0::setUpPass(std::uint64_t firstChannel, bool ascending) {
    reader->close_file();
    if (!reader->advance_block(false)) {
        throw std::runtime_error("Failed to read first header!");
    }
    block = reader->get_block_ptr();
    startTime = block->get_start_time();
    // Closing makes the reader start over, so the block loop gets the first block again and not
    // the second.
    reader->close_file();

    g2s = std::make_shared<GuppiToSpectrum>(nfft, overlap, numActiveChannels, batchRows, ascending, rowPeriod,
                                            minFreqHz, static_cast<double>(numActiveChannels) * sampleRate, logger);
    passFirstChannel = firstChannel;
    tf = std::make_shared<Plane>(tile0Writer, gridSec, gridHz, tileHeight, tileWidth);
    tf->setFrequencyRange(firstActiveFreqInd, static_cast<std::int64_t>(passTileCount));
    const double passLow = static_cast<double>(firstActiveFreqInd) * gridHz;
    if (enableIQ) {
        iq = std::make_shared<IQPlane>(iqTileWriter, gridSec, gridHz, tileHeight, tileWidth, nfft, ascending);
        iq->setActiveChannels(startTime, firstChannel, numActiveChannels, sampleRate, minFreqHz,
                              std::make_pair(passLow, passLow + passWidthHz()));
        iq->setFrontEndSetting(static_cast<std::int64_t>(fesBase));
    }
    // timeStamp is when the next unread sample is due, StartTime when the current batch begins,
    // and currentTimeIndex the tile row being filled.
    timeStamp = startTime;
    g2s->StartTime = timeStamp;
    currentTimeIndex = grid_index(gridSec, g2s->StartTime);
    tf->setTimeIndex(currentTimeIndex);
    if (enableIQ) {
        iq->setTime(g2s->StartTime);
    }
    resumedBlockPending = false;
    if (checkpointInfo) {
        resumeInsidePass(firstChannel);
    }
}

// Puts back the state that the interrupted run had right after it saved a tile row: IQ row, saved
// batch, position in the block and FFT carry, in that order. IQ comes first because its replay
// moves the reader, which is then placed on the checkpoint's block.
void Tiler0::resumeInsidePass(std::uint64_t firstChannel) {
    const Level0CheckpointInfo& info = *checkpointInfo;
    logger->info("Intra-pass checkpoint. Skip ahead");
    currentTimeIndex = static_cast<std::int64_t>(info.currentTimeIndex);
    tf->setTimeIndex(currentTimeIndex);
    // The row limit counts the rows of the whole pass, including those of the interrupted run.
    fftCount = info.rowsComputed;
    // The saved batch has a column layout that fits one set of channels and one lowest frequency;
    // with another set its power would land in the wrong tiles.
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
            iq->recycleTiles();
            iq->setTime(onIQGrid(info.startTime));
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
            addToIQ(saved, savedRows);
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
            // moveToTimeIndex takes the new batch's start from this member.
            curBlockTimeStamp = block->get_start_time();
            moveToTimeIndex(blockRow);
        }
    }
    // Tells runBlockLoop to use the block already loaded; advancing again would skip the rest of
    // it.
    resumedBlockPending = true;
}

// Computes again the batches that filled the IQ row in progress, up to the one the checkpoint
// holds, and adds them through addToIQ. It lists the blocks, finds the first batch that reaches
// into the row, then runs a separate GuppiToSpectrum so that g2s stays as it is. False means the
// row was not rebuilt and the caller starts it afresh.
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
    // A batch that starts exactly on a row boundary opens the next row, so the row in progress is
    // the one before: with rows of 10 s, a start at 30 s gives row 2 and one at 34 s gives row 3.
    if (row > 0 && !(gridSec * row + startTime != checkpointBatch)) {
        --row;
    }
    const PrecTime rowStart = gridSec * std::max<std::int64_t>(row, 0) + startTime;
    std::uint64_t firstBatch = 0;
    if (row > 0) {
        const double x = (rowStart - startTime).to_double() / batchPeriod;
        // Starts one batch early, to absorb rounding in x, and steps forward to the first batch
        // that ends after rowStart. With batches of 4 s and a row from 10 s, x is 2.5; the search
        // starts at batch 1, which ends at 8 s, and stops at batch 2, which ends at 12 s.
        firstBatch = static_cast<std::uint64_t>(std::max(0.0, std::floor(x) - 1.0));
        while (!(startTime + batchPeriod * static_cast<double>(firstBatch + 1) > rowStart)) {
            ++firstBatch;
        }
    }
    // Row r starts at sample r * step, so with 64 rows in a batch and a step of 512, batch 2
    // starts at sample 65536.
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
        // The row is opened with the end of the batch that reaches into it, as addToIQ does when a
        // batch crosses rows.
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
                // The checkpoint's own batch is left out here, as the caller adds it from the
                // saved spectra; adding it here too would count it twice.
                if (!(replay.StartTime < checkpointBatch)) {
                    return true;
                }
                const SpectrumBatchView view{replay.specBatch,  replay.batchMask,    replay.iqBatch,
                                             replay.StartTime,  replay.rowPeriod,    replay.lowestFreqHz,
                                             replay.bandwidthHz};
                addToIQ(view, batchRows);
                const PrecTime ts = blockStart + static_cast<double>(at) / sampleRate;
                replay.StartTime = ts - static_cast<double>(overlap) / sampleRate;
                if (!(replay.StartTime < checkpointBatch)) {
                    return true;
                }
            }
        }
        if (n > at) {
            std::uint64_t tailAt = at;
            // The tail is part of the next row and must enter the FFT buffer before the next block
            // is loaded.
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

// Fills the FFT buffer with the `overlap` samples that come before the next unread one, as if the
// row before had just been computed. With an overlap of 512 and 200 samples used in this block,
// 312 come from the block before and 200 from this one.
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
            // The step back replaced the loaded block, so the reader returns to the checkpoint's
            // block before its samples are copied.
            if (!reader->advance_to_block(fileIndex, blockIndex, firstChannel, numActiveChannels)) {
                throw std::runtime_error("Failed to skip to block for checkpoint");
            }
        }
        if (!filled) {
            g2s->addZeros(fromBefore);
        }
    }
    g2s->loadBlock(*block);
    // With an overlap of 512 and 200 samples used, the copy starts at 0; with 3000 used it starts
    // at 2488.
    std::uint64_t at = samplesInBlock - fromCurrent;
    g2s->copySamples(at, fromCurrent);
}

// Reads the pass block by block until the input ends, the FFT limit is reached or a stop is asked
// for. A block first has any time gap before it settled, then gives as many rows as its samples
// allow, and the rest moves into the FFT buffer to be joined by the next block.
void Tiler0::runBlockLoop(std::uint64_t firstChannel) {
    while (!stopRequested()) {
        if (limitNumFFTs != 0 && fftCount >= limitNumFFTs) {
            logger->info("Limiting number of FFTs to {}", limitNumFFTs);
            break;
        }
        const bool resumed = resumedBlockPending;
        if (resumed) {
            resumedBlockPending = false;
            // The checkpoint is used up now; left in place it would send the next pass back to the
            // same position.
            checkpointInfo.reset();
        } else {
            samps = 0;
            if (!reader->advance_block(true, firstChannel, numActiveChannels)) {
                logger->debug("Completed reading input");
                break;
            }
            block = reader->get_block_ptr();
            if (enableIQ) {
                iq->setFrontEndSetting(static_cast<std::int64_t>(fesBase + reader->get_file_index()));
            }
        }
        const std::uint64_t n = block->header.ntime;
        curBlockTimeStamp = block->get_start_time();

        // A resumed block is entered at samps, so its start can differ from timeStamp without
        // there being a gap.
        if (!resumed && curBlockTimeStamp != timeStamp) {
            const bool dropped = handleTimeGap();
            logger->debug("Handled time gap. g2s->StartTime = {}", g2s->StartTime);
            if (dropped) {
                continue;
            }
        } else {
            logger->trace("WITHIN: curBlockTimeStamp = {}, timeStamp = {}", curBlockTimeStamp, timeStamp);
        }

        // Comes after the gap handling, which has to place its zeros, and any row they complete,
        // before samples of this block.
        g2s->loadBlock(*block);
        logReadState();

        bool limited = false;
        // fftSampNeeded is what the row still lacks. With nfft 1024 and overlap 512, an empty
        // buffer and a block of 2560 samples give rows that end at 1024, 1536, 2048 and 2560.
        while (n >= g2s->fftSampNeeded + samps) {
            computeFFTs();
            // Progress counts area, bandwidth times seconds, so passes of different width add up
            // correctly.
            progress->add_value(passWidthHz() * rowPeriod);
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
        g2s->copySamples(samps, k);
        // copySamples has moved samps on, so this is when the next block is due; another start
        // time there is treated as a gap.
        timeStamp = curBlockTimeStamp + static_cast<double>(samps) / sampleRate;
    }
    if (stopRequested()) {
        logger->info("Stop requested");
    }
}

// Flushes the pass in order: rows of an unfinished batch first, since they still belong in tiles,
// then the IQ and spectrogram rows, then the checkpoint.
void Tiler0::finishPass() {
    if (g2s->currentRow != 0) {
        addPartialBatch();
    }
    if (enableIQ && iq->hasUnsavedTiles()) {
        logger->debug("Save last iq tiles to disk");
        iq->saveTiles();
        iq->recycleTiles();
    }
    if (tf->hasUnsavedTiles()) {
        logger->debug("Save last tiles to disk");
        tf->saveTiles();
        updatePowerBounds(*tf);
    }
    // Always, even when the last row was saved already: the record's hashes must
    // cover the IQ tiles saved since, and a resume must see the pass as complete.
    checkpoint(CheckpointKind::PassComplete);
    tf->recycleTiles();
}

void Tiler0::computeFFTs() {
    logger->trace("FFTs for samps {}", samps);
    logger->trace("    row {}, time = {}", g2s->currentRow, timeStamp);
    bool batchComplete = false;
    g2s->computeRow(samps, batchComplete);
    // Updated before the batch is handed on, because addCompleteBatch derives the next StartTime
    // from it.
    timeStamp = curBlockTimeStamp + static_cast<double>(samps) / sampleRate;
    // Counted before the batch is handed on: a checkpoint written then covers this row.
    ++fftCount;
    if (batchComplete) {
        addCompleteBatch();
    }
}

void Tiler0::addCompleteBatch() {
    logger->debug("Adding complete batch of spectrum to tiles at time {}", g2s->StartTime);
    int rc = tf->addSpectrum(batchView(), batchRows, 0.0);
    // 1 means the tile row is complete: it is saved and the same batch is added again to the next
    // row. After that anything but 0 is an error, so a batch cannot span more than two tile rows.
    if (rc == 1) {
        logger->debug("tf.addCompleteBatch: saveFilledTiles");
        rc = saveFilledTiles(batchRows);
    }
    if (rc != 0) {
        throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", rc));
    }
    if (enableIQ) {
        logger->debug("Adding complete batch of iq to tiles at time {}", g2s->StartTime);
        addToIQ(batchView(), batchRows);
    }
    // Set last, because both planes read StartTime through batchView. The next batch begins with
    // the carried samples, `overlap` samples before timeStamp.
    g2s->StartTime = timeStamp - static_cast<double>(overlap) / sampleRate;
}

// The view shares the pixels of g2s, as a copied cv::Mat does, so it has to be used before g2s
// computes again.
SpectrumBatchView Tiler0::batchView() const {
    return SpectrumBatchView{g2s->specBatch, g2s->batchMask,    g2s->iqBatch,   g2s->StartTime,
                             g2s->rowPeriod, g2s->lowestFreqHz, g2s->bandwidthHz};
}

// Adds a batch to the IQ plane, which keeps its own tile rows counted from its origin and so can
// cross them at other times than tf.
int Tiler0::addToIQ(const SpectrumBatchView& batch, std::uint64_t rows) {
    SpectrumBatchView placed = batch;
    placed.startTime = onIQGrid(batch.startTime);
    moveIQRowTo(placed.startTime);
    int rc = iq->addSpectrum(placed, rows, 0.0);
    if (rc == 1) {
        logger->debug("iq: row of tiles complete, saving");
        iq->saveTiles();
        iq->recycleTiles();
        // The new row is chosen by the end of the batch; its start still lies in the row just
        // saved.
        iq->setTime(placed.startTime + batchPeriod);
        rc = iq->addSpectrum(placed, rows, 0.0);
    }
    return rc;
}

// Hands on the rows computed so far and then empties g2s, so a caller that goes on with the pass
// has to set StartTime afterwards.
void Tiler0::addPartialBatch() {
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
        rc = addToIQ(batchView(), rows);
        if (rc != 0) {
            throw std::runtime_error(fmt::format("iq.addSpectrum final pass: unexpected return value: {}", rc));
        }
    }
    g2s->reset();
}

int Tiler0::saveFilledTiles(std::uint64_t rows) {
    logger->debug("save tiles to disk for time {} = index {}", g2s->StartTime, currentTimeIndex);
    tf->saveTiles();
    updatePowerBounds(*tf);
    // Raised before the checkpoint, which so names the row to fill next: after row 7 is saved it
    // records 8.
    ++currentTimeIndex;
    // The batch being added (its `rows` rows) goes into the next row after the
    // save; a resume re-adds exactly those rows.
    batchRowsInFlight = rows;
    checkpoint(CheckpointKind::IntraPass);
    // Cleared so that a checkpoint from moveToTimeIndex, which has no batch waiting, stores no
    // rows.
    batchRowsInFlight = 0;
    tf->recycleTiles();
    tf->setTimeIndex(currentTimeIndex);
    return tf->addSpectrum(batchView(), rows, 0.0);
}

// Widens the power range in the metadata. Callers do this before the checkpoint that follows a
// saved row, since that checkpoint is given the metadata.
void Tiler0::updatePowerBounds(Plane& plane) {
    const auto [lo, hi] = plane.powerRange();
    metadata->bounds.power.min = std::min(metadata->bounds.power.min, lo);
    metadata->bounds.power.max = std::max(metadata->bounds.power.max, hi);
}

// Bridges the time between the expected and the actual start of a block; true tells the caller to
// drop the block. With step and fftSampNeeded both 512, a block 3 samples early is dropped, one
// 100 late gets 100 zeros, and one 5000 late fills the current row with zeros, computes it and
// closes a batch that holds rows, as rowGap is 9.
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
        // A difference that rounds to 0 samples also comes here: no zeros go in and the clock
        // takes the block's time.
        timeStamp = curBlockTimeStamp;
        return false;
    }
    logger->warn("sample gap big enough to fill current FFT row");
    g2s->addZeros(g2s->fftSampNeeded);
    // samps is still 0, so computeFFTs sets timeStamp to the start of this block.
    computeFFTs();
    if (static_cast<std::int64_t>(g2s->fftSampNeeded) == g) {
        logger->warn("sample gap == fftSampNeeded");
        return false;
    }
    if (rowGap != 0) {
        logger->warn("row gap: {} rows. fftSampNeeded = {}", rowGap, g2s->fftSampNeeded);
        if (g2s->currentRow != 0) {
            logger->warn("currentRow != 0, so we need to complete the current batch");
            // Rows in a batch are evenly spaced from StartTime, so those after the gap need a
            // batch with a start of its own.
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

PrecTime Tiler0::onIQGrid(PrecTime batchStart) const {
    // A gap that is not a whole number of rows leaves the batches after it off the grid;
    // they go to the nearest row, so that every row keeps the pass's single origin.
    const double rowsSinceOrigin = (batchStart - iq->origin()).to_double() / rowPeriod;
    const double nearest = std::round(rowsSinceOrigin);
    // Within a hundredth of a row counts as on the grid and keeps its exact time. With rows of 0.5
    // s, a start 10.2 s after the origin is 20.4 rows and moves to row 20, at 10.0 s.
    if (std::abs(rowsSinceOrigin - nearest) <= 0.01) {
        return batchStart;
    }
    return iq->origin() + nearest * rowPeriod;
}

// With tile rows of 10 s and the current row 3, a batch that starts up to 40 s after the origin
// changes nothing, as addToIQ handles that crossing; one at 41 s saves the row and opens the one
// that holds 41 s.
void Tiler0::moveIQRowTo(PrecTime batchStart) {
    // Only after a gap does a batch begin beyond the row after the current one; the row
    // in progress is then complete and the batch opens the row that holds it.
    if (!(batchStart - iq->origin() > grid_time(gridSec, iq->timeIndex() + 1))) {
        return;
    }
    if (iq->hasUnsavedTiles()) {
        iq->saveTiles();
    }
    iq->recycleTiles();
    iq->setTime(batchStart);
}

// Saves the current tile row as far as it is filled and opens row newTimeIndex at the current
// block's start. Callers use it before any sample of that block is taken.
void Tiler0::moveToTimeIndex(std::int64_t newTimeIndex) {
    const PrecTime batchStart = curBlockTimeStamp;
    // Rows still in the batch belong to the row being left: hand them on first.
    if (g2s->currentRow != 0) {
        addPartialBatch();
    }
    tf->saveTiles();
    updatePowerBounds(*tf);
    // The IQ row in progress is saved before the checkpoint when the new batch lies beyond it.
    if (enableIQ) {
        moveIQRowTo(onIQGrid(batchStart));
    }
    currentTimeIndex = newTimeIndex;
    // Drops what the FFT buffer holds from before the gap; the new row starts with samples of this
    // block alone.
    g2s->reset();
    g2s->StartTime = batchStart;
    timeStamp = batchStart;
    // Stores no rows and a samps of 0, which is how resumeInsidePass recognises that nothing of
    // the block was used yet.
    checkpoint(CheckpointKind::IntraPass);
    tf->recycleTiles();
    tf->setTimeIndex(currentTimeIndex);
}

void Tiler0::logReadState() {
    if (!logger->should_log(spdlog::level::trace)) {
        return;
    }
    logger->trace("Current Time: {}", timeStamp);
    logger->trace("    Successfully read block {}", reader->get_block_index());
    logger->trace("    samples/chan/pol: {}", block->header.ntime);
    logger->trace("    File pos: {}", reader->get_file_position());
    logger->trace("    FFT batch row ({} total): {}", batchRows, g2s->currentRow);
    logger->trace("    Samples needed for this FFT row: {}", g2s->fftSampNeeded);
    logger->trace("    Start time for this FFT batch: {}", g2s->StartTime);
}

// Writes one of three records: inside a pass with the position and the batch waiting for the next
// row, after a pass with the tile range done, or after a group with little more than its index. A
// resume then reopens the row, moves to the next pass or moves to the next group.
void Tiler0::checkpoint(CheckpointKind kind) {
    const double value = progress->value.load();
    std::shared_ptr<Level0CheckpointInfo> info;
    switch (kind) {
    case CheckpointKind::IntraPass: {
        cv::Mat spectra;
        std::vector<cv::Mat> iqSpectra;
        const int rows = static_cast<int>(batchRowsInFlight);
        if (rows != 0) {
            // rowRange makes a header on the same pixels, so g2s must keep its batch until
            // saveCheckpoint returns.
            spectra = g2s->specBatch.rowRange(0, rows);
            if (enableIQ) {
                for (const auto& m : g2s->iqBatch) {
                    iqSpectra.push_back(m.rowRange(0, rows));
                }
            }
        }
        info = std::make_shared<Level0CheckpointInfo>(
            false, groupIndex, static_cast<std::uint64_t>(firstActiveFreqInd), passTileCount,
            static_cast<std::uint64_t>(currentTimeIndex), false, value, samps, g2s->StartTime, minFreqHz,
            numActiveChannels, spectra, iqSpectra);
        if (limitNumFFTs != 0) {
            info->rowsComputed = fftCount;
        }
        saveCheckpoint(metadata, reader, tile0Writer, iqTileWriter, spectraBuffer, iqBuffers,
                       rows != 0 ? static_cast<std::uint64_t>(rows) : batchRows, *info, logger, &nextWholeTmmCheck);
        break;
    }
    case CheckpointKind::PassComplete:
        info = std::make_shared<Level0CheckpointInfo>(false, groupIndex, static_cast<std::uint64_t>(firstActiveFreqInd),
                                                      passTileCount, static_cast<std::uint64_t>(currentTimeIndex), true,
                                                      value, 0, PrecTime(), 0.0, 0);
        saveCheckpoint(metadata, reader, tile0Writer, iqTileWriter, spectraBuffer, iqBuffers, batchRows, *info, logger, &nextWholeTmmCheck);
        break;
    case CheckpointKind::GroupComplete:
        info = std::make_shared<Level0CheckpointInfo>(true, groupIndex, 0, 0, 0, true, value, 0, PrecTime(), 0.0, 0);
        saveCheckpoint(metadata, reader, tile0Writer, iqTileWriter, spectraBuffer, iqBuffers, batchRows, *info, logger, &nextWholeTmmCheck);
        break;
    }
    // From now on process compares the tmm file with the digest in the metadata.
    haveCheckpoint = true;
    progress->checkpoints.fetch_add(1);
}

}  // namespace telmora
