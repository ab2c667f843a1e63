#pragma once
// Where a region lies in a picture of a view, and back: the mapping the box layers and
// the candidate editor share.

#include <cstdint>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

struct BoxCorners {
    cv::Point2f near;  // the corner nearer the picture's origin
    cv::Point2f far;
};

// Pixel corners of `region` in `image` showing `view` in `direction`; power ignored,
// nothing clamped.
BoxCorners bounds_to_pixels(const PortalBounds& region, const PortalBounds& view, const cv::Mat& image,
                            std::int32_t direction);

// The inverse for a rectangle (x, y, width, height) in the same picture: writes the
// time and frequency limits of `region`, keeps its power.
void pixels_to_bounds(const cv::Rect2f& rect, const PortalBounds& view, const cv::Mat& image, std::int32_t direction,
                      PortalBounds& region);

}  // namespace telmora
