/*
 * Places spectra on the tile grid: turns a grid index into a time, picks the source columns that a
 * tile covers, and adds the warped source into an accumulator.
 */
#include "server/pipeline/tile_placement.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace telmora {

PrecTime grid_time(PrecTime gridT, std::int64_t index) {
    if (index >= 0) return gridT * index;
    return PrecTime() - gridT * (-index);  // PrecTime scales by non-negative factors only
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
    // warpAffine writes the whole of scratch, zero outside the source, so nothing of an earlier
    // call reaches the sum.
    cv::warpAffine(source, scratch, transform, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::add(accumulator, scratch, accumulator);
}

}  // namespace telmora
