#pragma once
// Axes of the two views drawn onto their pictures: time (UTC labels) and frequency (MHz)
// on the spectrogram, frequency and power (dB) on the PSD, ticks along the bottom and
// left edges in the view's orientation.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "client/overlays/tick_dimens.h"
#include "common/portal_bounds.h"

namespace telmora {

// The boxes of the labels drawn along each edge of a picture.
struct AxisLabelBoxes {
    std::vector<cv::Rect> bottom;
    std::vector<cv::Rect> left;
};

// `image` is 8-bit with three or four channels and is drawn on in place. An axis whose
// range is empty or not finite, or an image without pixels, is left without ticks. Labels
// stay whole inside the image, clear of each other and of the other axis's ticks; the
// labels of the left edge stay above the band of ticks and labels along the bottom. The
// boxes of the labels drawn are added to `label_boxes` when given.
void draw_spec_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                    const std::shared_ptr<TickDimens>& dims, AxisLabelBoxes* label_boxes = nullptr);
void draw_psd_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                   const std::shared_ptr<TickDimens>& dims, AxisLabelBoxes* label_boxes = nullptr);

}  // namespace telmora
