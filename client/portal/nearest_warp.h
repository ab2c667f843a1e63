#pragma once
// A nearest-neighbour affine warp (constant border 0) that gives exactly what
// cv::warpAffine gives, with a fast path for the warps a portal view uses: scalings,
// flips and shifts along the axes, with or without the axes swapped. Such a warp
// picks the same source column for every row and the same source row for every
// column, so it is a gather by two index tables.

#include <opencv2/core.hpp>

namespace telmora {

// `to_target` maps source pixels to target pixels (2 x 3, CV_64F or CV_32F). Single-
// channel 8-bit or 32-bit float sources take the fast path when the warp keeps the
// axes; everything else goes to cv::warpAffine.
void warp_nearest(const cv::Mat& source, cv::Mat& target, const cv::Mat& to_target, cv::Size size);

}  // namespace telmora
