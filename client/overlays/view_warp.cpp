/*
 * Computes the affine matrices that preview a new view by stretching the current picture. Both
 * warps place the proposed ranges on the shown picture's axes, through edges and Axis::position,
 * and pass three corners of that region to transform, which maps them onto the picture's own
 * corners. Ranges that cannot be divided by are turned away first with the identity, which leaves
 * the picture as it is.
 */
#include "client/overlays/view_warp.h"

#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace telmora {

namespace {

struct Axis {
    double min;
    double max;
    bool ascending;
    double length;

    // For a range of 100 to 200 over 500 pixels, the value 120 lies at 100 when ascending and at
    // 400 when descending. Values outside the range give positions outside the picture, as a pan
    // or zoom out needs.
    double position(double value) const {
        return ascending ? (value - min) * length / (max - min) : (max - value) * length / (max - min);
    }
};

// Positions of the proposed range's first and second edge (in drawing order) on the axis.
std::array<double, 2> edges(const Axis& axis, double proposed_min, double proposed_max) {
    const double first = axis.ascending ? proposed_min : proposed_max;
    const double second = axis.ascending ? proposed_max : proposed_min;
    return {axis.position(first), axis.position(second)};
}

cv::Mat identity() { return cv::Mat::eye(2, 3, CV_32F); }

cv::Mat transform(const std::array<cv::Point2d, 3>& source, cv::Size size) {
    for (const auto& p : source) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return identity();
    }
    const cv::Point2f from[3] = {cv::Point2f(source[0]), cv::Point2f(source[1]), cv::Point2f(source[2])};
    const auto w = static_cast<float>(size.width);
    const auto h = static_cast<float>(size.height);
    // Top left, bottom left, top right: callers must list the source corners in this order, or the
    // preview comes out mirrored or turned.
    const cv::Point2f to[3] = {{0.0f, 0.0f}, {0.0f, h}, {w, 0.0f}};
    cv::Mat matrix = cv::getAffineTransform(from, to);
    if (!cv::checkRange(matrix)) return identity();
    matrix.convertTo(matrix, CV_32F);
    return matrix;
}

// Catches zero width, which would divide by zero in position, as well as NaN and infinite widths.
bool degenerate(double min, double max) { return !(max - min != 0.0) || !std::isfinite(max - min); }

}  // namespace

cv::Mat spectrogram_warp(const PortalBounds& o, const PortalBounds& n, std::int32_t direction, cv::Size size) {
    if (degenerate(o.time_min, o.time_max) || degenerate(o.freq_min, o.freq_max)) return identity();
    const bool vertical = TimeDirection::is_vertical(direction);
    const double freq_length = vertical ? size.width : size.height;
    const double time_length = vertical ? size.height : size.width;
    const auto f = edges({o.freq_min, o.freq_max, TimeDirection::is_freq_ascending(direction), freq_length},
                         n.freq_min, n.freq_max);
    const auto t = edges({o.time_min, o.time_max, TimeDirection::is_time_ascending(direction), time_length},
                         n.time_min, n.time_max);
    if (vertical) return transform({{{f[0], t[0]}, {f[0], t[1]}, {f[1], t[0]}}}, size);
    // With horizontal time the axes swap: time gives x and frequency gives y.
    return transform({{{t[0], f[0]}, {t[0], f[1]}, {t[1], f[0]}}}, size);
}

cv::Mat psd_warp(const PortalBounds& o, const PortalBounds& n, std::int32_t direction, cv::Size size) {
    if (degenerate(o.power_min, o.power_max) || degenerate(o.freq_min, o.freq_max)) return identity();
    const bool vertical = TimeDirection::is_vertical(direction);
    const double freq_length = vertical ? size.width : size.height;
    const auto f = edges({o.freq_min, o.freq_max, TimeDirection::is_freq_ascending(direction), freq_length},
                         n.freq_min, n.freq_max);
    const double dp = o.power_max - o.power_min;
    if (vertical) {
        // Image rows grow downwards, so power is measured from the maximum: for -100 to 0 over 200
        // rows, -50 lies at row 100.
        const auto y = [&](double p) { return (o.power_max - p) * size.height / dp; };
        return transform({{{f[0], y(n.power_max)}, {f[0], y(n.power_min)}, {f[1], y(n.power_max)}}}, size);
    }
    const auto x = [&](double p) { return (p - o.power_min) * size.width / dp; };
    return transform({{{x(n.power_min), f[0]}, {x(n.power_min), f[1]}, {x(n.power_max), f[0]}}}, size);
}

}  // namespace telmora
