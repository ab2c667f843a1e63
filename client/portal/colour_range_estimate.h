#pragma once
// "Auto" for the colour scale: Min and Max Power from the visible data, its low and high
// percentiles, so that a few hot pixels or empty edges do not wash the picture out.

#include <optional>

#include <opencv2/core.hpp>

#include "client/portal/psd_range.h"

namespace telmora {

inline constexpr double kAutoLowPercentile = 1.0;
inline constexpr double kAutoHighPercentile = 99.0;

// The kAutoLowPercentile and kAutoHighPercentile percentiles (nearest rank) of the finite
// spectrum values (32-bit floats, dB) whose mask pixel is non-zero, widened about their middle
// to at least 1 dB. None when no pixel has data.
std::optional<PowerRange> visible_colour_range(const cv::Mat& spectrum, const cv::Mat& mask);

}  // namespace telmora
