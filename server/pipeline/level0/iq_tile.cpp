/*
 * Places one channel's spectrum batch into a fixed block of pixels by a shift at scale 1.
 * setRegion has to run before addSpectrum: it fixes the tile's bounds and zeroes the matrices that
 * successive batches accumulate into. addSpectrum then turns away batches out of reach, skips
 * slivers, finds the overlapping bins, checks the placement and warps mask and samples with the
 * same transform, so that both stay aligned.
 */
#include "server/pipeline/level0/iq_tile.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "server/pipeline/level0/tile_placement.h"

namespace telmora {

namespace {

bool near_integer(double value) { return std::abs(value - std::round(value)) <= 0.01; }

}  // namespace

// The keys start at the lowest int64, far from any ordinary index. The matrices are only allocated
// here; their contents are undefined until setRegion clears them.
IQTile::IQTile(PrecTime gridT, double gridF, std::uint64_t rows, std::uint64_t cols, std::uint64_t polarisations,
               std::shared_ptr<spdlog::logger> logger)
    : ti_(std::numeric_limits<std::int64_t>::lowest()),
      fi_(std::numeric_limits<std::int64_t>::lowest()),
      fes_(std::numeric_limits<std::int64_t>::lowest()),
      ci_(std::numeric_limits<std::int64_t>::lowest()),
      logger_(std::move(logger)),
      gridT_(gridT),
      gridF_(gridF),
      rows_(rows),
      cols_(cols) {
    if (gridT <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! ({}, {})", gridT.seconds, gridT.fraction));
    if (gridF <= 0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
    const int r = static_cast<int>(rows);
    const int c = static_cast<int>(cols);
    samples_.resize(polarisations);
    for (auto& plane : samples_) plane.create(r, c, CV_32FC2);
    mask_.create(r, c, CV_8UC1);
    transform_.create(2, 3, CV_64FC1);
}

void IQTile::setRegion(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, PrecTime origin,
                       std::pair<double, double> channelBand) {
    ti_ = ti;
    fi_ = fi;
    fes_ = fes;
    ci_ = ci;
    origin_ = origin;
    channelLow_ = channelBand.first;
    startTime_ = grid_time(gridT_, ti) + origin;
    // Frequency indices count from the channel's lower edge, as time indices do from the origin:
    // with a grid of 1000 Hz and a channel starting at 5000 Hz, fi 2 covers 7000 to 8000 Hz.
    startFreq_ = static_cast<double>(fi) * gridF_ + channelBand.first;
    endTime_ = startTime_ + gridT_;
    endFreq_ = gridF_ + startFreq_;
    for (auto& plane : samples_) plane.setTo(cv::Scalar::all(0));
    logger_->trace("setRegion: t:{} f:{} fes: {} c:{} --> t:({}, {})-({}, {}) f:{}-{}", ti, fi, fes, ci,
                   startTime_.seconds, startTime_.fraction, endTime_.seconds, endTime_.fraction, startFreq_, endFreq_);
    mask_.setTo(0);
    transform_.setTo(0);
}

int IQTile::addSpectrum(const std::vector<cv::Mat>& samples, const cv::Mat& mask, std::vector<cv::Mat>& scratchSamples,
                        cv::Mat& scratchMask, PrecTime t0, double f0, double duration, double bandwidth) {
    const int reach = batch_reaches_tile({startTime_, endTime_, startFreq_, endFreq_}, t0, f0, duration, bandwidth,
                                         *logger_);
    if (reach != add_result::kAdded) return reach;
    const PrecTime t1 = t0 + duration;

    const double pixelHz = gridF_ / static_cast<double>(cols_);
    const double gridSeconds = gridT_.to_double();
    const double pixelSeconds = gridSeconds / static_cast<double>(rows_);
    // An overlap this thin, on whichever side, counts as added with nothing written. With 1 Hz
    // pixels, a batch ending 0.05 Hz above the tile's lower edge stops here.
    if (f0 + bandwidth - startFreq_ < 0.1 * pixelHz) {
        logger_->trace("spectrum barely overlaps tile left, no need to add");
        return add_result::kAdded;
    }
    if (endFreq_ - f0 < 0.1 * pixelHz) {
        logger_->trace("spectrum barely overlaps tile right, no need to add");
        return add_result::kAdded;
    }
    if ((t1 - startTime_).to_double() < 0.1 * pixelSeconds) {
        logger_->trace("spectrum barely overlaps tile above, no need to add");
        return add_result::kAdded;
    }
    if ((endTime_ - t0).to_double() < 0.1 * pixelSeconds) {
        logger_->trace("spectrum barely overlaps tile below, no need to add");
        return add_result::kAdded;
    }

    if (samples.size() != samples_.size()) {
        throw std::runtime_error(
            fmt::format("IQ tile holds {} polarisations but the batch has {}", samples_.size(), samples.size()));
    }
    const int m = mask.cols;
    const int r = mask.rows;
    const double bin = bandwidth / m;
    logger_->trace("addSpectrum with bounds freq({},{}) time({},{})", f0, f0 + bandwidth, t0.to_string(),
                   t1.to_string());
    logger_->trace("tile bounds freq({}, {}), time({},{})", startFreq_, endFreq_, startTime_.to_string(),
                   endTime_.to_string());

    // c0 and cW are the tile's lower and upper edges in batch columns, and may lie outside 0 to m.
    // With 1 Hz bins, f0 at 0 and a tile from 1024 to 2048 Hz, they are 1024 and 2048.
    const double c0 = (startFreq_ - f0) / bin;
    const double cW = (startFreq_ + gridF_ - f0) / bin;
    const ColumnSpan span = overlap_columns(c0, cW, m, *logger_);

    const double cols = static_cast<double>(cols_);
    const double rows = static_cast<double>(rows_);
    const double ax = (cols / gridF_) * bin;
    // A batch without rows gets scale 0 and is refused by the time scale check below.
    const double ay = (rows / gridSeconds) * (r > 0 ? duration / r : 0.0);
    // The warp sees only the columns from span.left on, so their offset is added back to f0. In
    // the same case a span.left of 1024 gives a shift of 0. The time shift is negative for a batch
    // that began before the tile: -3 when it started three rows earlier.
    const double bx = (cols / gridF_) * (span.left * bin + f0 - startFreq_);
    const double by = (rows / gridSeconds) * (t0 - startTime_).to_double();
    // These checks come before any write, so a refused batch leaves samples and mask as they were.
    if (std::abs(ax - 1) > 0.01) throw std::runtime_error(fmt::format("Frequency scale is not near 1: {}", ax));
    if (std::abs(ay - 1) > 0.01) throw std::runtime_error(fmt::format("Time scale is not near 1: {}", ay));
    if (!near_integer(bx)) throw std::runtime_error(fmt::format("Freq shift is not near integer: {}", bx));
    if (!near_integer(by)) throw std::runtime_error(fmt::format("Time shift is not near integer: {}", by));
    transform_.at<double>(0, 0) = ax;
    transform_.at<double>(0, 1) = 0.0;
    transform_.at<double>(0, 2) = bx;
    transform_.at<double>(1, 0) = 0.0;
    transform_.at<double>(1, 1) = ay;
    transform_.at<double>(1, 2) = by;

    if (span.right > span.left) {
        const cv::Range columns(span.left, span.right);
        const cv::Size size(static_cast<int>(cols_), static_cast<int>(rows_));
        warp_accumulate(mask(cv::Range::all(), columns), transform_, size, scratchMask, mask_);
        scratchSamples.resize(samples_.size());
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            warp_accumulate(samples[i](cv::Range::all(), columns), transform_, size, scratchSamples[i], samples_[i]);
        }
    }

    // A batch that runs past the tile's end reports the row complete; one that ends exactly on it
    // returns kAdded.
    return t1 > endTime_ ? add_result::kRowComplete : add_result::kAdded;
}

}  // namespace telmora
