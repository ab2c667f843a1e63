#pragma once
// The IQ tiles of one time row: per active channel, one tile per frequency index
// within the channel. Each batch's complex FFT output is cut channel by channel and
// copied, without resampling, into the tiles it overlaps.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/level0/iq_tile.h"
#include "server/pipeline/raw/prec_time.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"

namespace telmora {

class IQTileWriter;

class IQPlane {
public:
    // `channelWidth` is the number of FFT bins per channel; `ascending` tells whether raw
    // channel numbers increase with frequency. Raises "gridT <= 0! {}" / "gridF <= 0! {}".
    IQPlane(std::shared_ptr<IQTileWriter> writer, PrecTime gridT, double gridF, std::uint64_t rows, std::uint64_t cols,
            std::uint64_t channelWidth, bool ascending);
    ~IQPlane();
    IQPlane(const IQPlane&) = delete;
    IQPlane& operator=(const IQPlane&) = delete;

    // Channels first .. first + count - 1, each `bandwidthHz` wide, the lowest starting at
    // `lowestEdgeHz`; only tiles that overlap `activeRange` (Hz) are filled. The time grid
    // counts from `origin`. Raises "Cannot change active channels with unsaved data".
    void setActiveChannels(PrecTime origin, std::int64_t first, std::uint64_t count, double bandwidthHz,
                           double lowestEdgeHz, std::pair<double, double> activeRange);
    void setFrontEndSetting(std::int64_t fes) { frontEndSetting_ = fes; }
    // Time index of the row that contains `time`.
    void setTime(PrecTime time);

    // Adds the first `n` rows of the batch's complex spectra. `span` (Hz; 0 = each
    // channel's own bandwidth) limits the frequency indices visited per channel.
    int addSpectrum(const SpectrumBatchView& batch, std::uint64_t n, double span);

    void saveTiles();
    void recycleTiles();
    bool hasUnsavedTiles() const { return unsaved_; }

    std::int64_t timeIndex() const { return timeIndex_; }
    PrecTime origin() const { return origin_; }
    std::int64_t maxFreqInd() const { return maxFreqInd_; }
    const std::map<std::int64_t, std::pair<double, double>>& channels() const { return channels_; }
    const std::map<std::int64_t, std::map<std::int64_t, std::shared_ptr<IQTile>>>& tiles() const { return tiles_; }

private:
    std::shared_ptr<IQTileWriter> writer_;
    PrecTime gridT_;
    double gridF_;
    std::uint64_t rows_;
    std::uint64_t cols_;
    std::uint64_t channelWidth_;
    bool ascending_;
    std::shared_ptr<spdlog::logger> logger_;
    std::map<std::int64_t, std::map<std::int64_t, std::shared_ptr<IQTile>>> tiles_;
    std::deque<std::shared_ptr<IQTile>> pool_;
    cv::Mat scratchMask_;
    std::vector<cv::Mat> scratchSamples_;
    PrecTime origin_;
    std::map<std::int64_t, std::pair<double, double>> channels_;
    std::map<std::int64_t, std::vector<cv::Mat>> channelSamples_;
    std::map<std::int64_t, cv::Mat> channelMasks_;
    std::int64_t timeIndex_ = 0;
    std::int64_t frontEndSetting_ = 0;
    std::int64_t maxFreqInd_ = 0;
    std::pair<double, double> activeFreqRange_{0.0, 0.0};
    bool unsaved_ = false;
};

}  // namespace telmora
