/*
 * Finds how plane pixels land on view pixels by matching three corners of the view with the plane
 * positions of the same time and frequency. The pixel densities of plane and view then give the
 * size of the dilation kernel. Slice and target ranges must have a width, since both steps divide
 * by it.
 */
#include "client/portal/affine_warp.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/portal_bounds.h"

namespace telmora {
namespace {

constexpr int kMaxKernelSide = 10;

// Plane pixels per view pixel along one axis, rounded up, 1..10.
int kernel_side(float view_per_plane_pixel) {
    const double plane_per_view = 1.0 / static_cast<double>(view_per_plane_pixel);
    // A magnified or equal-sized axis needs no dilation. A zero scale gives infinity and also ends
    // here, before the conversion to int.
    if (!std::isfinite(plane_per_view) || plane_per_view <= 1.0) return 1;
    // A view pixel covering 3.3 plane pixels gives 4. The cap is applied before the cast, so the
    // value fits an int.
    return static_cast<int>(std::min(std::ceil(plane_per_view), static_cast<double>(kMaxKernelSide)));
}

}  // namespace

void calc_affine_warp(Range slice_time, Range slice_freq, cv::Size slice_size, Range target_time, Range target_freq,
                      cv::Size target_size, std::int32_t time_direction, cv::Mat& kernel, cv::Mat& transform) {
    const double ws = slice_size.width;
    const double hs = slice_size.height;
    // The minimum is subtracted in double first; narrowing large frequencies or times to float
    // earlier would lose the detail between neighbouring pixels.
    auto sx = [&](double f) { return static_cast<float>((f - slice_freq.min) * ws / (slice_freq.max - slice_freq.min)); };
    auto sy = [&](double t) { return static_cast<float>((t - slice_time.min) * hs / (slice_time.max - slice_time.min)); };

    const bool vertical = TimeDirection::is_vertical(time_direction);
    // fa and ta are the values at the view's top left corner, fb and tb those at the far ends.
    const double fa = TimeDirection::is_freq_ascending(time_direction) ? target_freq.min : target_freq.max;
    const double fb = TimeDirection::is_freq_ascending(time_direction) ? target_freq.max : target_freq.min;
    const double ta = TimeDirection::is_time_ascending(time_direction) ? target_time.min : target_time.max;
    const double tb = TimeDirection::is_time_ascending(time_direction) ? target_time.max : target_time.min;

    const auto w = static_cast<float>(target_size.width);
    const auto h = static_cast<float>(target_size.height);
    // Top left, bottom left and top right; each source point below must describe the same corner.
    const cv::Point2f target[3] = {{0.0f, 0.0f}, {0.0f, h}, {w, 0.0f}};
    cv::Point2f source[3];
    if (vertical) {
        source[0] = {sx(fa), sy(ta)};
        source[1] = {sx(fa), sy(tb)};
        source[2] = {sx(fb), sy(ta)};
    } else {
        // Here going down the view changes frequency and going right changes time, so the second
        // and third points swap roles.
        source[0] = {sx(fa), sy(ta)};
        source[1] = {sx(fb), sy(ta)};
        source[2] = {sx(fa), sy(tb)};
    }
    transform = cv::getAffineTransform(source, target);

    const double view_time_pixels = vertical ? target_size.height : target_size.width;
    const double view_freq_pixels = vertical ? target_size.width : target_size.height;
    // View pixels per plane row: 50 per second in the view against 200 rows per second in the
    // plane give 0.25, hence a kernel 4 rows high.
    const auto kt = static_cast<float>((view_time_pixels / (target_time.max - target_time.min)) /
                                       (hs / (slice_time.max - slice_time.min)));
    const auto kf = static_cast<float>((view_freq_pixels / (target_freq.max - target_freq.min)) /
                                       (ws / (slice_freq.max - slice_freq.min)));
    kernel = cv::Mat::ones(kernel_side(kt), kernel_side(kf), CV_8UC1);
}

}  // namespace telmora
