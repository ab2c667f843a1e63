/*
 * Accumulates batches of spectra on one time-frequency tile by warping each batch onto a fixed
 * pixel grid and adding it to a power plane and a mask plane that share one buffer. The tile first
 * gets its keys and bounds and has its pixels cleared. Each batch then passes a planning step,
 * which tests the overlap and derives an affine transform, and a pixel step, which takes columns
 * and transform from the returned placement, so it can run later than the planning.
 */
#include "server/pipeline/level0/tile0.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "server/pipeline/level0/tile_placement.h"

namespace telmora {

Tile0::Tile0(std::shared_ptr<spdlog::logger> logger, std::int64_t tz, std::int64_t fz, PrecTime gridT, double gridF,
             std::uint64_t rows, std::uint64_t cols)
    : Tile0(std::move(logger), tz, fz, gridT, gridF, rows, cols,
            PixelBufferParts::Part{std::make_shared<PixelBuffer>(pixelBytes(rows, cols)), 0}) {}

Tile0::Tile0(std::shared_ptr<spdlog::logger> logger, std::int64_t tz, std::int64_t fz, PrecTime gridT, double gridF,
             std::uint64_t rows, std::uint64_t cols, PixelBufferParts::Part pixels)
    : ti_(std::numeric_limits<std::int64_t>::lowest()),
      fi_(std::numeric_limits<std::int64_t>::lowest()),
      tz_(tz),
      fz_(fz),
      gridT_(gridT),
      gridF_(gridF),
      rows_(rows),
      cols_(cols),
      logger_(std::move(logger)),
      pixels_(std::move(pixels)) {
    if (gridT <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! ({}, {})", gridT.seconds, gridT.fraction));
    if (gridF <= 0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
    const int r = static_cast<int>(rows);
    const int c = static_cast<int>(cols);
    power_ = pixels_.buffer->view(pixels_.offset, r, c, CV_32FC1);
    // The mask starts right behind the four-byte power pixels: for 256 x 256 pixels, power takes
    // 262144 bytes and the mask the next 65536, together the 327680 that pixelBytes gives.
    mask_ = pixels_.buffer->view(pixels_.offset + power_.total() * power_.elemSize(), r, c, CV_8UC1);
    transform_.create(2, 3, CV_64FC1);
}

std::size_t Tile0::pixelBytes(std::uint64_t rows, std::uint64_t cols) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * (sizeof(float) + 1);
}

void Tile0::reset(std::int64_t ti, std::int64_t fi) {
    assign(ti, fi);
    clearPixels();
}

void Tile0::assign(std::int64_t ti, std::int64_t fi) {
    ti_ = ti;
    fi_ = fi;
    const std::int64_t timeZoom = std::int64_t{1} << tz_;
    const std::int64_t freqZoom = std::int64_t{1} << fz_;
    // Keys count zoomed grid cells: with gridT_ 1 s, tz_ 3 and ti 2 the tile covers 16 s to 24 s.
    // grid_time also handles a negative ti, by which PrecTime cannot be scaled directly.
    startTime_ = grid_time(gridT_, ti) * timeZoom;
    endTime_ = startTime_ + gridT_ * timeZoom;
    startFreq_ = static_cast<double>(fi * freqZoom) * gridF_;
    endFreq_ = static_cast<double>(freqZoom) * gridF_ + startFreq_;
    transform_.setTo(0);
}

void Tile0::clearPixels() {
    // The first call relies on the buffer still being zero and skips the writes; the flag then
    // stays false, since batches may have been added before any later call.
    if (!pixelsZero_) {
        std::memset(power_.data, 0, power_.total() * power_.elemSize());
        std::memset(mask_.data, 0, mask_.total() * mask_.elemSize());
    }
    pixelsZero_ = false;
}

int Tile0::addSpectrum(const cv::Mat& power, const cv::Mat& mask, cv::Mat& scratchPower, cv::Mat& scratchMask,
                       PrecTime t0, double f0, double duration, double bandwidth) {
    const Placement placement = plan(power.rows, power.cols, t0, f0, duration, bandwidth);
    if (placement.adds) place(power, mask, placement, scratchPower, scratchMask);
    return placement.result;
}

Tile0::Placement Tile0::plan(int rows, int columns, PrecTime t0, double f0, double duration, double bandwidth) {
    Placement placement;
    placement.result = batch_reaches_tile({startTime_, endTime_, startFreq_, endFreq_}, t0, f0, duration, bandwidth,
                                          *logger_);
    // Leaves adds false, so addSpectrum places nothing, and transform_ keeps its former values.
    if (placement.result != add_result::kAdded) return placement;
    const PrecTime t1 = t0 + duration;

    const int m = columns;
    const int r = rows;
    const double bin = bandwidth / m;
    logger_->trace("addSpectrum with bounds freq({},{}) time({},{})", f0, f0 + bandwidth, t0.to_string(),
                   t1.to_string());
    logger_->trace("tile bounds freq({}, {}), time({},{})", startFreq_, startFreq_ + gridF_, startTime_.to_string(),
                   endTime_.to_string());

    // The bounds become fractional spectrum columns: with f0 10, bin 2, startFreq_ 20 and gridF_
    // 40, c0 is 5 and cW is 25, so columns 5 to 24 are used.
    const double c0 = (startFreq_ - f0) / bin;
    const double cW = (startFreq_ + gridF_ - f0) / bin;
    const ColumnSpan span = overlap_columns(c0, cW, m, *logger_);

    const double gridSeconds = gridT_.to_double();
    const double cols = static_cast<double>(cols_);
    const double tileRows = static_cast<double>(rows_);
    transform_.at<double>(0, 0) = (cols / gridF_) * bin;
    transform_.at<double>(0, 1) = 0.0;
    // The shift is measured from span.left because place hands over a source that begins at that
    // column. For a batch starting 10 Hz above the tile's start, left is 0 and, at 2 pixels per
    // hertz, the shift is 20 pixels.
    transform_.at<double>(0, 2) = (span.left * bin + f0 - startFreq_) * cols / gridF_;
    transform_.at<double>(1, 0) = 0.0;
    transform_.at<double>(1, 1) = (tileRows / gridSeconds) * (r > 0 ? duration / r : 0.0);
    transform_.at<double>(1, 2) = (tileRows / gridSeconds) * (t0 - startTime_).to_double();

    placement.adds = r > 0 && span.right > span.left;
    placement.columns = cv::Range(span.left, span.right);
    // The placement gets its own copy, so planning another batch, which overwrites transform_,
    // does not disturb one still to be placed.
    for (int i = 0; i < 6; ++i) placement.transform.val[i] = transform_.ptr<double>(0)[i];
    // A batch ending exactly at endTime_ does not complete the row; it has to run past it.
    placement.result = t1 > endTime_ ? add_result::kRowComplete : add_result::kAdded;
    return placement;
}

void Tile0::place(const cv::Mat& power, const cv::Mat& mask, const Placement& placement, cv::Mat& scratchPower,
                  cv::Mat& scratchMask) {
    const cv::Size size(static_cast<int>(cols_), static_cast<int>(rows_));
    // Only a header over the placement's six doubles, so nothing is copied. Both planes use it,
    // which keeps coverage aligned with power.
    const cv::Mat transform(2, 3, CV_64FC1, const_cast<double*>(placement.transform.val));
    warp_accumulate(mask(cv::Range::all(), placement.columns), transform, size, scratchMask, mask_);
    warp_accumulate(power(cv::Range::all(), placement.columns), transform, size, scratchPower, power_);
}

}  // namespace telmora
