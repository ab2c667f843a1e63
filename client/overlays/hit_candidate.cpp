/*
 * Turns one hit into what the review needs: a box, a mask and a line of text. The box takes its
 * power range and the mask its scale from the searched view, so both must be given the same one.
 */
#include "client/overlays/hit_candidate.h"

#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "client/overlays/candidate_bounds.h"

namespace telmora {

PortalBounds hit_tag_bounds(const Hit& hit, const PortalBounds& view) {
    return PortalBounds(hit.time_start_s, hit.time_end_s, hit.freq_low_hz, hit.freq_high_hz, view.power_min,
                        view.power_max);
}

cv::Mat hit_track_mask(const Hit& hit, const PortalBounds& view, cv::Size size, std::int32_t direction) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    // A box of no extent stands for one point, so its near corner is that point's pixel.
    const auto at = [&](double t, double f) {
        return bounds_to_pixels(PortalBounds(t, t, f, f, 0.0, 0.0), view, mask, direction).near;
    };
    const cv::Point2f start = at(hit.time_start_s, hit.freq_start_hz);
    const cv::Point2f end = at(hit.time_end_s, hit.freq_end_hz);
    // lround has no defined result for NaN or infinity, so such a path gives an empty mask.
    if (!std::isfinite(start.x) || !std::isfinite(start.y) || !std::isfinite(end.x) || !std::isfinite(end.y)) return mask;
    // Drawn with 4 bits of sub-pixel precision; cv::line clips what lies outside.
    constexpr int kShift = 4;
    // cv::line takes whole numbers in 1/16 pixel here: x = 10.25 becomes 164.
    const auto fixed = [](const cv::Point2f& p) {
        return cv::Point(static_cast<int>(std::lround(p.x * (1 << kShift))), static_cast<int>(std::lround(p.y * (1 << kShift))));
    };
    cv::line(mask, fixed(start), fixed(end), cv::Scalar(255), 1, cv::LINE_8, kShift);
    return mask;
}

std::string hit_description(const Hit& hit) {
    return fmt::format("Drift {:.4f} Hz/s, SNR {:.1f}, start {:.6f} MHz", hit.drift_hz_s, hit.snr,
                       hit.freq_start_hz * 1e-6);
}

}  // namespace telmora
