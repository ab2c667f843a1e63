#pragma once
// The affine transform from an assembled plane (rows along time, columns along
// frequency) onto a view oriented by its time direction, and the dilation kernel
// that keeps narrow bright lines visible when the view shows fewer pixels.

#include <cstdint>

#include <opencv2/core.hpp>

#include "common/storage/tmc_metadata.h"

namespace telmora {

// Ranges are (minimum, maximum); sizes (width, height). `transform` becomes a 2 x 3
// CV_64F matrix from plane pixels to view pixels; `kernel` an all-ones CV_8UC1 of
// up to 10 x 10 (rows along time): the plane pixels that fall on one view pixel.
void calc_affine_warp(Range slice_time, Range slice_freq, cv::Size slice_size, Range target_time, Range target_freq,
                      cv::Size target_size, std::int32_t time_direction, cv::Mat& kernel, cv::Mat& transform);

}  // namespace telmora
