/*
 * Builds the pixel-to-value maps of both views from the time direction, the visible bounds and the
 * view's size in pixels. The direction decides which screen side each quantity runs along and
 * which bound sits at pixel 0, so callers need no direction tests of their own.
 */
#include "client/portal/navigation/view_axes.h"

namespace telmora {

namespace {

AxisMap axis(double min, double max, bool ascending, float length) {
    // A descending axis swaps the ends: 10 to 30 over 200 pixels shows 30 at pixel 0 and 25 at
    // pixel 50.
    return ascending ? AxisMap{min, max, length} : AxisMap{max, min, length};
}

}  // namespace

SpecAxes spec_axes(std::int32_t direction, const PortalBounds& view, float width, float height) {
    const bool vertical = TimeDirection::is_vertical(direction);
    SpecAxes axes;
    axes.time_along_x = !vertical;
    axes.time = axis(view.time_min, view.time_max, TimeDirection::is_time_ascending(direction),
                     vertical ? height : width);
    axes.freq = axis(view.freq_min, view.freq_max, TimeDirection::is_freq_ascending(direction),
                     vertical ? width : height);
    return axes;
}

PsdAxes psd_axes(std::int32_t direction, const PortalBounds& view, float width, float height) {
    const bool vertical = TimeDirection::is_vertical(direction);
    PsdAxes axes;
    axes.freq_along_x = vertical;
    axes.freq = axis(view.freq_min, view.freq_max, TimeDirection::is_freq_ascending(direction),
                     vertical ? width : height);
    // Screen y grows downwards, so the vertical view puts the maximum at position 0.
    axes.power = vertical ? AxisMap{view.power_max, view.power_min, height} : AxisMap{view.power_min, view.power_max, width};
    return axes;
}

}  // namespace telmora
