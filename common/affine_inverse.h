#pragma once
// The inverse of a forward 2x3 affine transform, with the arithmetic cv::warpAffine uses
// for it, so that warps of our own pick the very source positions OpenCV's would.

#include <array>

#include <opencv2/core.hpp>

namespace telmora {

// `forward`: 2 x 3, CV_64F. A singular transform gives the zero linear part, as in OpenCV.
std::array<double, 6> warp_inverse_map(const cv::Mat& forward);

}  // namespace telmora
