#pragma once
// Keeps the dilated copy of a plane's spectrum that the display warp samples. The
// dilation of a part of the plane equals that part of the whole plane's dilation (the
// plane's pixels around it serve as neighbours), so the copy grows part by part: a
// pan dilates only the strips it uncovers.

#include <opencv2/core.hpp>

#include "client/portal/plane_content.h"

namespace telmora {

// The part of a plane of `plane_size` that a warp by `to_display` into `display`
// samples, widened by `margin` pixels; empty when the display shows none of the plane.
cv::Rect sampled_part(const cv::Mat& to_display, cv::Size display, cv::Size plane_size, int margin);

// Makes `content.dilated_spectrum` hold the dilation by `kernel` over at least `part`;
// what is already dilated for the same spectrum and kernel is kept.
void dilate_plane_part(PlaneContent& content, const cv::Mat& kernel, const cv::Rect& part);

}  // namespace telmora
