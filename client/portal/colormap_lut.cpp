/*
 * Runs a one-column ramp of all 256 levels through OpenCV's colour map, then swaps the channels,
 * since OpenCV delivers BGR and callers expect RGB.
 */
#include "client/portal/colormap_lut.h"

#include <opencv2/imgproc.hpp>

namespace telmora {

cv::Mat make_colormap_lut(int colormap) {
    const int chosen = (colormap >= 0 && colormap <= 21) ? colormap : 21;
    cv::Mat ramp(256, 1, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<std::uint8_t>(i, 0) = static_cast<std::uint8_t>(i);
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, chosen);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

}  // namespace telmora
