#pragma once
// One IQ tile being filled: the complex FFT output of one channel, for every
// polarisation, over a rows x cols block of FFT rows x FFT bins at full resolution.
// Its time grid counts from an origin time, its frequency grid from the channel's
// lower edge.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/raw/prec_time.h"

namespace telmora {

class IQTile {
public:
    // Raises "gridT <= 0! {}" / "gridF <= 0! {}" for a grid that is not positive.
    IQTile(PrecTime gridT, double gridF, std::uint64_t rows, std::uint64_t cols, std::uint64_t polarisations,
           std::shared_ptr<spdlog::logger> logger);

    // Sets keys and bounds and clears samples, mask and transform.
    void setRegion(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, PrecTime origin,
                   std::pair<double, double> channelBand);

    // Copies the channel's samples (one complex matrix per polarisation) and mask into
    // the tile. The placement must be whole pixels (one FFT bin and row per pixel);
    // otherwise raises. Slivers of less than a tenth of a pixel are skipped.
    // Returns an add_result flag.
    int addSpectrum(const std::vector<cv::Mat>& samples, const cv::Mat& mask, std::vector<cv::Mat>& scratchSamples,
                    cv::Mat& scratchMask, PrecTime t0, double f0, double duration, double bandwidth);

    std::int64_t channelIndex() const { return ci_; }
    std::int64_t ti() const { return ti_; }
    std::int64_t fi() const { return fi_; }
    std::int64_t fes() const { return fes_; }
    std::int64_t ci() const { return ci_; }
    PrecTime origin() const { return origin_; }
    double channelLow() const { return channelLow_; }
    PrecTime startTime() const { return startTime_; }
    PrecTime endTime() const { return endTime_; }
    double startFrequency() const { return startFreq_; }
    double endFrequency() const { return endFreq_; }
    const std::vector<cv::Mat>& samples() const { return samples_; }
    const cv::Mat& mask() const { return mask_; }
    const cv::Mat& transform() const { return transform_; }

private:
    std::int64_t ti_;
    std::int64_t fi_;
    std::int64_t fes_;
    std::int64_t ci_;
    PrecTime origin_;
    double channelLow_ = 0.0;
    PrecTime startTime_;
    double startFreq_ = 0.0;
    PrecTime endTime_;
    double endFreq_ = 0.0;
    std::shared_ptr<spdlog::logger> logger_;
    PrecTime gridT_;
    double gridF_;
    std::uint64_t rows_;
    std::uint64_t cols_;
    std::vector<cv::Mat> samples_;
    cv::Mat mask_;
    cv::Mat transform_;
};

}  // namespace telmora
