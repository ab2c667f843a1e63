#include "server/pipeline/level0/tile_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "server/pipeline/level0/linear_warp.h"

namespace telmora {

int batch_reaches_tile(const TileExtent& tile, PrecTime t0, double f0, double duration, double bandwidth,
                       spdlog::logger& logger) {
    if (t0 > tile.endTime) {
        logger.error("spectrum too late");
        return add_result::kTooLate;
    }
    if (tile.startFreq > f0 + bandwidth) {
        logger.warn("spectrum too far left");
        return add_result::kTooFarLeft;
    }
    if (f0 > tile.endFreq) {
        logger.warn("spectrum too far right");
        return add_result::kTooFarRight;
    }
    if (t0 + duration < tile.startTime) {
        logger.error("spectrum too early");
        return add_result::kTooEarly;
    }
    return add_result::kAdded;
}

PrecTime grid_time(PrecTime gridT, std::int64_t index) {
    if (index >= 0) return gridT * index;
    return PrecTime() - gridT * (-index);  // PrecTime scales by non-negative factors only
}

std::int64_t grid_index(PrecTime gridT, PrecTime t) {
    auto index = static_cast<std::int64_t>(std::floor((t / gridT).to_double()));
    // Only upwards: a quotient a hair above a boundary that grid_time puts a little later
    // leaves the batch a sliver before its cell, which the cell accepts.
    if (!(t < grid_time(gridT, index + 1))) ++index;
    return index;
}

bool within_edge_rounding(PrecTime t, PrecTime edge) {
    const double magnitude = std::abs(edge.to_double());
    const double tolerance = 16.0 * std::numeric_limits<double>::epsilon() * std::max(magnitude, 1.0);
    const PrecTime distance = t > edge ? t - edge : edge - t;
    return distance.to_double() <= tolerance;
}

ColumnSpan overlap_columns(double c0, double cW, int m, spdlog::logger& logger) {
    ColumnSpan span;
    if (c0 < 0) {
        logger.trace("scol_0_d < 0: {}", c0);
        span.left = 0;
    } else if (c0 >= m) {
        throw std::runtime_error("scol_0_d > spectrum.cols-1");
    } else {
        span.left = static_cast<int>(std::floor(c0));
    }

    if (cW < 0) throw std::runtime_error("scol_W_d < 0");
    if (cW > m) {
        logger.trace("scol_W_d > spectrum.cols-1: {}", cW);
        span.right = m;
    } else {
        span.right = static_cast<int>(std::ceil(cW));
    }
    logger.trace("scol(0) = {}. scol(tileW) = {}", span.left, span.right);
    return span;
}

void warp_accumulate(const cv::Mat& source, const cv::Mat& transform, cv::Size size, cv::Mat& scratch,
                     cv::Mat& accumulator) {
    if (source.empty()) return;  // an edge that only touches the tile adds nothing
    const auto* m = transform.ptr<double>(0);
    const auto* n = transform.ptr<double>(1);
    if (m[1] != 0.0 || n[0] != 0.0) {
        cv::warpAffine(source, scratch, transform, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::add(accumulator, scratch, accumulator);
        return;
    }
    // A batch covers a few rows of a tile: warp only the pixels its footprint can
    // reach, source positions in (-1, count) for the interpolation, plus one pixel of
    // slack against the rounding of the warp's coordinates; elsewhere it adds zeros.
    const auto span = [](double scale, double shift, int count, int limit) {
        const double a = scale * -1.0 + shift;
        const double b = scale * static_cast<double>(count) + shift;
        const int lo = std::max(0, static_cast<int>(std::floor(std::min(a, b))));
        const int hi = std::min(limit, static_cast<int>(std::ceil(std::max(a, b))) + 1);
        return cv::Range(lo, std::max(lo, hi));
    };
    const cv::Range cols = span(m[0], m[2], source.cols, size.width);
    const cv::Range rows = span(n[1], n[2], source.rows, size.height);
    if (cols.empty() || rows.empty()) return;
    const cv::Mat shifted = (cv::Mat_<double>(2, 3) << m[0], 0.0, m[2] - cols.start, 0.0, n[1], n[2] - rows.start);
    cv::Mat target = accumulator(rows, cols);
    if (linear_warp_supported(source, shifted)) {
        warp_linear_add(source, shifted, target);
        return;
    }
    cv::warpAffine(source, scratch, shifted, cv::Size(cols.size(), rows.size()), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::add(target, scratch, target);
}

}  // namespace telmora
