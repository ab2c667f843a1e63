/*
 * Collects complex spectra into the tiles of the current time row and hands them to a writer.
 * setActiveChannels lays out the channels, setTime picks the row, and addSpectrum cuts each batch
 * into channel views and passes them to the tiles they may touch, creating tiles on demand. Once
 * the row is complete, saveTiles writes it and recycleTiles returns its tiles to a pool. Recycling
 * has to happen before moving to another row, because existing tiles are found by channel and
 * frequency index alone and keep the time index they were given.
 */
#include "server/pipeline/level0/iq_plane.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "server/pipeline/level0/iq_tile_writer.h"
#include "common/logging.h"
#include "server/pipeline/level0/tile_placement.h"

namespace telmora {

IQPlane::IQPlane(std::shared_ptr<IQTileWriter> writer, PrecTime gridT, double gridF, std::uint64_t rows,
                 std::uint64_t cols, std::uint64_t channelWidth, bool ascending)
    : writer_(std::move(writer)),
      gridT_(gridT),
      gridF_(gridF),
      rows_(rows),
      cols_(cols),
      channelWidth_(channelWidth),
      ascending_(ascending),
      logger_(fetch_named_logger("IQPlane")) {
    // Both grid steps are used as divisors, gridT in setTime and gridF in setActiveChannels.
    if (gridT <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.to_string()));
    if (gridF <= 0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
}

IQPlane::~IQPlane() { logger_->debug("IQPlane destructor"); }

void IQPlane::setActiveChannels(PrecTime origin, std::int64_t first, std::uint64_t count, double bandwidthHz,
                                double lowestEdgeHz, std::pair<double, double> activeRange) {
    // The caller must save or recycle first, since the tiles below go back to the pool whether or
    // not they were written.
    if (unsaved_) throw std::runtime_error("Cannot change active channels with unsaved data");
    recycleTiles();
    origin_ = origin;
    activeFreqRange_ = activeRange;
    channels_.clear();
    channelSamples_.clear();
    channelMasks_.clear();
    for (std::uint64_t a = 0; a < count; ++a) {
        // The slot counts channel widths up from the lowest edge. With four descending channels
        // from 10, channel 10 gets slot 3 and channel 13 slot 0; at 2 MHz each above 1000 MHz,
        // channel 10 covers 1006 to 1008 MHz.
        const double slot = static_cast<double>(ascending_ ? a : count - a - 1);
        const std::int64_t channel = first + static_cast<std::int64_t>(a);
        channels_[channel] = {slot * bandwidthHz + lowestEdgeHz, (slot + 1) * bandwidthHz + lowestEdgeHz};
        tiles_[channel];
    }
    timeIndex_ = 0;
    // The highest index a channel may use, inclusive. A 2.5 MHz channel on a 1 MHz grid gives 2,
    // and tile 2 takes the last half megahertz.
    maxFreqInd_ = static_cast<std::int64_t>(bandwidthHz / gridF_);
}

void IQPlane::setTime(PrecTime time) {
    const PrecTime sinceOrigin = time - origin_;
    // floor, unlike a plain cast, also puts times before the origin into the correct negative row.
    auto index = static_cast<std::int64_t>(std::floor(sinceOrigin.to_double() / gridT_.to_double()));
    // The division often lands a hair below a row boundary; a time on a boundary (as the
    // time comparisons judge it) starts the later row, or its batch would be placed into
    // the row before and write that row's tiles a second time.
    if (!(sinceOrigin < grid_time(gridT_, index + 1))) {
        // In doubles 0.3 / 0.1 is 2.9999999999999996, so floor gives 2 although the time lies on
        // boundary 3.
        ++index;
    } else if (sinceOrigin < grid_time(gridT_, index)) {
        // The opposite case: the quotient was rounded up across a boundary the time has not
        // reached.
        --index;
    }
    timeIndex_ = index;
}

// Returns the combined result bits of all tiles touched, or a too-late or too-early code when the
// batch lies wholly outside the current row. A batch that overlaps the row only partly, or just
// meets its edge, is passed on to the tiles.
int IQPlane::addSpectrum(const SpectrumBatchView& batch, std::uint64_t n, double span) {
    const double duration = static_cast<double>(n) * batch.rowPeriod;
    const PrecTime sinceOrigin = batch.startTime - origin_;
    if (sinceOrigin > grid_time(gridT_, timeIndex_ + 1)) {
        logger_->error("Spectrum too late");
        return add_result::kTooLate;
    }
    if (sinceOrigin + duration < grid_time(gridT_, timeIndex_)) {
        logger_->error("Spectrum too early");
        return add_result::kTooEarly;
    }

    const std::size_t polarisations = batch.iq.size();
    logger_->debug("creating {} tmpTileIQ", polarisations);
    scratchSamples_.resize(polarisations);
    logger_->debug("Splitting spectrum into {} channels of size {} x {}", channels_.size(), channelWidth_, n);

    if (channels_.empty() || n == 0 || channelWidth_ == 0) return add_result::kAdded;  // nothing to place
    const auto width = static_cast<int>(channelWidth_);
    const auto rowCount = static_cast<int>(n);
    // Checked up front so that every channel rectangle cut below lies inside the mask and all
    // polarisation planes.
    const std::uint64_t columnsNeeded = channelWidth_ * channels_.size();
    const auto fits = [&](const cv::Mat& m) {
        return static_cast<std::uint64_t>(m.cols) >= columnsNeeded && static_cast<std::uint64_t>(m.rows) >= n;
    };
    bool batchFits = fits(batch.mask);
    for (const auto& plane : batch.iq) batchFits = batchFits && fits(plane);
    if (!batchFits) {
        throw std::runtime_error(fmt::format("IQ batch of {} x {} cannot hold {} rows of {} channels of {} bins",
                                             batch.mask.rows, batch.mask.cols, n, channels_.size(), channelWidth_));
    }

    const std::int64_t lowestChannel = channels_.begin()->first;
    const std::int64_t highestChannel = channels_.rbegin()->first;
    for (const auto& [channel, band] : channels_) {
        // Columns run upward in frequency, so k equals the slot from setActiveChannels. For
        // descending channels 10 to 13 with 1024 bins each, channel 10 has k = 3 and starts at
        // column 3072.
        const std::int64_t k = ascending_ ? channel - lowestChannel : highestChannel - channel;
        const cv::Rect block(static_cast<int>(k) * width, 0, width, rowCount);
        auto& views = channelSamples_[channel];
        views.resize(polarisations);
        // These are views of the batch's memory, not copies, and are replaced on each call.
        for (std::size_t p = 0; p < polarisations; ++p) views[p] = batch.iq[p](block);
        channelMasks_[channel] = batch.mask(block);
    }

    int result = add_result::kAdded;
    for (const auto& [channel, band] : channels_) {
        const auto [lo, hi] = band;
        logger_->trace("Channel {}-{} Hz", lo, hi);
        const double channelSpan = span != 0 ? span : hi - lo;
        auto& channelTiles = tiles_[channel];
        // The strict comparison leaves out a tile that would start exactly at the end of the span:
        // 2 MHz on a 1 MHz grid visits indices 0 and 1. The check on maxFreqInd_ stops a span
        // wider than the channel.
        for (std::int64_t i = 0; channelSpan > static_cast<double>(i) * gridF_; ++i) {
            if (i > maxFreqInd_) {
                logger_->debug("freqInd {} > maxFreqInd {}", i, maxFreqInd_);
                break;
            }
            const double tileLow = lo + static_cast<double>(i) * gridF_;
            // A tile that only touches an edge of the active range is still filled.
            if (tileLow > activeFreqRange_.second || tileLow + gridF_ < activeFreqRange_.first) {
                logger_->trace("freqInd {} does not overlap activeFreqRange", i);
                continue;
            }
            logger_->trace("freqInd {} overlaps activeFreqRange", i);
            auto found = channelTiles.find(i);
            if (found == channelTiles.end()) {
                std::shared_ptr<IQTile> tile;
                if (!pool_.empty()) {
                    tile = pool_.front();
                    pool_.pop_front();
                } else {
                    tile = std::make_shared<IQTile>(gridT_, gridF_, rows_, cols_, polarisations, logger_);
                }
                // Runs for new and pooled tiles alike, so a reused tile takes on the current row,
                // channel and frequency index before it is filled.
                tile->setRegion(timeIndex_, i, frontEndSetting_, channel, origin_, band);
                found = channelTiles.emplace(i, std::move(tile)).first;
            }
            IQTile& tile = *found->second;
            if (tile.fi() != i) throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile.fi(), i));
            if (tile.ci() != channel) {
                throw std::runtime_error(fmt::format("Tile channel ind mismatch! {} vs {}", tile.ci(), channel));
            }
            // The tile gets the full channel width here even when span limits the indices visited.
            // OR keeps any flag that a single tile reports.
            result |= tile.addSpectrum(channelSamples_[channel], channelMasks_[channel], scratchSamples_, scratchMask_,
                                       batch.startTime, lo, duration, hi - lo);
            unsaved_ = true;
        }
    }
    return result;
}

// Tiles are passed on by channel, then by frequency index, following the order of the maps. They
// stay in tiles_ afterwards.
void IQPlane::saveTiles() {
    std::vector<std::shared_ptr<IQTile>> row;
    for (const auto& [channel, channelTiles] : tiles_) {
        if (channelTiles.empty()) continue;
        logger_->debug("Channel {}: Saving tiles {} to {}", channel, channelTiles.begin()->first,
                       channelTiles.rbegin()->first);
        for (const auto& [index, tile] : channelTiles) row.push_back(tile);
    }
    writer_->saveTiles(row);
    // Reached only if the writer did not throw, so a failed save still counts as unsaved.
    unsaved_ = false;
}

// Also discards data that was never saved, because it clears the flag without writing. Pooled
// tiles are reused oldest first.
void IQPlane::recycleTiles() {
    for (auto& [channel, channelTiles] : tiles_) {
        for (auto& [index, tile] : channelTiles) pool_.push_back(std::move(tile));
    }
    tiles_.clear();
    unsaved_ = false;
}

}  // namespace telmora
