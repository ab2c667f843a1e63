#pragma once
// Where a proposed region lies in the pictures of the region shown, as the affine
// map that stretches it over the whole picture: the preview of a zoom or pan.

#include <cstdint>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

// 2 x 3 CV_32F matrices from picture pixels (showing `shown`) to the same picture
// showing `proposed`, for a picture of `size` in orientation `direction`. Identity
// when `shown` has a range of zero width or a result is not finite.
cv::Mat spectrogram_warp(const PortalBounds& shown, const PortalBounds& proposed, std::int32_t direction,
                         cv::Size size);
// The PSD picture: frequency as in the spectrogram, power along the other axis
// (maximum at the top when vertical, minimum at the left when horizontal).
cv::Mat psd_warp(const PortalBounds& shown, const PortalBounds& proposed, std::int32_t direction, cv::Size size);

}  // namespace telmora
