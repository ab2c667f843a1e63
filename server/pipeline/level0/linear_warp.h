#pragma once
// Bilinear placement of a batch onto a tile in one pass: the pixels of OpenCV's warpAffine
// (INTER_LINEAR, constant border 0) added into the target as cv::add would, for transforms
// that only scale and shift each axis. It computes source positions and weights exactly as
// OpenCV does (1/32-pixel steps, float weights for float images, Q15 weights for 8-bit
// ones), so the tiles stay the same bit for bit, but it needs no scratch image and never
// calls into OpenCV's parallel loop: a placement running beside the spectrum leaves the
// spectrum its threads.

#include <opencv2/core.hpp>

namespace telmora {

// Whether warp_linear_add can place `source` with `transform` (2 x 3 doubles, forward map
// from source to target): no cross terms, 32-bit float or 8-bit data of 1 to 4 channels.
bool linear_warp_supported(const cv::Mat& source, const cv::Mat& transform);

// Adds the warp of `source` by `transform` into `accumulator` (same type; its size is the
// warp's target size). 8-bit sums saturate at 255.
void warp_linear_add(const cv::Mat& source, const cv::Mat& transform, cv::Mat& accumulator);

}  // namespace telmora
