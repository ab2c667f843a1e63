/*
 * Converts regions between axis values and picture pixels in both senses. The two public functions
 * decide which axis runs along the columns and which along the rows, then treat time and frequency
 * separately through a pair of helpers that are exact inverses. Neither clamps, so a region partly
 * outside the view keeps its true size and survives the round trip.
 */
#include "client/overlays/candidate_bounds.h"

namespace telmora {

namespace {

struct Span {
    double near;
    double far;
};

// With a view of 0 to 10 over 100 pixels, a region of 2 to 4 gives 20 and 40 ascending, 60 and 80
// descending. Measuring from a1 when descending keeps near at or below far for an ordered region.
// The view's ends must differ, as their span is the divisor.
Span to_pixels(double rmin, double rmax, double a0, double a1, double length, bool ascending) {
    const double span = a1 - a0;
    if (ascending) return {(rmin - a0) / span * length, (rmax - a0) / span * length};
    return {(a1 - rmax) / span * length, (a1 - rmin) / span * length};
}

// Undoes to_pixels: in the descending example, pixels 60 and 80 give back max 4 and min 2. If near
// exceeds far, min comes out above max, and the caller has to reorder them.
void to_values(double near, double far, double a0, double a1, double length, bool ascending, double& min,
               double& max) {
    const double span = a1 - a0;
    if (ascending) {
        min = a0 + near / length * span;
        max = a0 + far / length * span;
    } else {
        max = a1 - near / length * span;
        min = a1 - far / length * span;
    }
}

}  // namespace

BoxCorners bounds_to_pixels(const PortalBounds& region, const PortalBounds& view, const cv::Mat& image,
                            std::int32_t direction) {
    const bool vertical = TimeDirection::is_vertical(direction);
    const double time_length = vertical ? image.rows : image.cols;
    const double freq_length = vertical ? image.cols : image.rows;
    const Span time = to_pixels(region.time_min, region.time_max, view.time_min, view.time_max, time_length,
                                TimeDirection::is_time_ascending(direction));
    const Span freq = to_pixels(region.freq_min, region.freq_max, view.freq_min, view.freq_max, freq_length,
                                TimeDirection::is_freq_ascending(direction));
    if (vertical) {
        return {cv::Point2f(static_cast<float>(freq.near), static_cast<float>(time.near)),
                cv::Point2f(static_cast<float>(freq.far), static_cast<float>(time.far))};
    }
    return {cv::Point2f(static_cast<float>(time.near), static_cast<float>(freq.near)),
            cv::Point2f(static_cast<float>(time.far), static_cast<float>(freq.far))};
}

void pixels_to_bounds(const cv::Rect2f& rect, const PortalBounds& view, const cv::Mat& image, std::int32_t direction,
                      PortalBounds& region) {
    const bool vertical = TimeDirection::is_vertical(direction);
    const double x0 = rect.x;
    // Widened before adding, so that the far edge is not rounded to float.
    const double x1 = static_cast<double>(rect.x) + rect.width;
    const double y0 = rect.y;
    const double y1 = static_cast<double>(rect.y) + rect.height;
    if (vertical) {
        to_values(x0, x1, view.freq_min, view.freq_max, image.cols, TimeDirection::is_freq_ascending(direction),
                  region.freq_min, region.freq_max);
        to_values(y0, y1, view.time_min, view.time_max, image.rows, TimeDirection::is_time_ascending(direction),
                  region.time_min, region.time_max);
    } else {
        to_values(x0, x1, view.time_min, view.time_max, image.cols, TimeDirection::is_time_ascending(direction),
                  region.time_min, region.time_max);
        to_values(y0, y1, view.freq_min, view.freq_max, image.rows, TimeDirection::is_freq_ascending(direction),
                  region.freq_min, region.freq_max);
    }
}

}  // namespace telmora
