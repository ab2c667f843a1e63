/*
 * Holds the visible range of one axis and maps it to pixels and back. Range changes go through
 * usable() and are dropped if they fail it, so max_ stays above min_ and to_pixel can divide by
 * the span.
 */
#include "common/gui/plot_axis.h"

#include <algorithm>
#include <cmath>

namespace telmora::gui {
namespace {

// Below this relative span neighbouring doubles no longer tell pixels apart.
constexpr double kMinRelativeSpan = 1e-12;
constexpr double kMaxSpan = 1e300;

// The least span grows with the values: near 1.7e9, a present-day time in seconds, it is about
// 0.0017.
bool usable(double min, double max) {
    if (!std::isfinite(min) || !std::isfinite(max) || !(max > min)) return false;
    const double span = max - min;
    const double magnitude = std::max({std::abs(min), std::abs(max), 1.0});
    return span >= magnitude * kMinRelativeSpan && span <= kMaxSpan;
}

}  // namespace

PlotAxis::PlotAxis() = default;

void PlotAxis::set_range(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    double low = std::min(a, b);
    double high = std::max(a, b);
    if (!usable(low, high)) {
        // Halved before adding, so two huge ends cannot overflow.
        const double middle = low / 2.0 + high / 2.0;
        low = middle - 0.5;
        high = middle + 0.5;
    }
    // Near 1e13 the least span is 10, so one unit is still too narrow and the old range stays.
    if (!usable(low, high)) return;
    min_ = low;
    max_ = high;
}

void PlotAxis::zoom(double factor, double anchor) {
    if (!std::isfinite(factor) || factor <= 0.0 || !std::isfinite(anchor)) return;
    // Range 0..10 with anchor 2 and factor 0.5 becomes 1..6; the anchor stays a fifth of the way
    // along.
    const double low = anchor - (anchor - min_) * factor;
    const double high = anchor + (max_ - anchor) * factor;
    if (!usable(low, high)) return;
    min_ = low;
    max_ = high;
}

void PlotAxis::pan(double delta) {
    if (!std::isfinite(delta)) return;
    const double low = min_ + delta;
    const double high = max_ + delta;
    if (!usable(low, high)) return;
    min_ = low;
    max_ = high;
}

double PlotAxis::to_pixel(double value, double low_end, double high_end) const {
    // Swapping the pixel ends is all that inversion takes; min_ and max_ keep their order.
    if (inverted) std::swap(low_end, high_end);
    return low_end + (value - min_) / (max_ - min_) * (high_end - low_end);
}

double PlotAxis::to_value(double pixel, double low_end, double high_end) const {
    if (inverted) std::swap(low_end, high_end);
    if (high_end == low_end) return min_;
    return min_ + (pixel - low_end) / (high_end - low_end) * (max_ - min_);
}

std::vector<PlotTick> PlotAxis::ticks(int max_count) const {
    return scale == PlotScale::utc_time ? time_ticks(min_, max_, max_count) : linear_ticks(min_, max_, max_count);
}

std::string PlotAxis::format(double value) const {
    if (scale == PlotScale::utc_time) return format_utc_time(value);
    // A thousandth of the visible span is finer than a pixel on any screen.
    return format_linear_value(value, span() / 1000.0);
}

}  // namespace telmora::gui
