/*
 * Computes new view bounds for zooming, panning and showing the whole collection, without changing
 * the view it is given. zoom_view treats time and frequency apart through zoom_within, which picks
 * an allowed span, lets zoom_about place it and then shifts it inside the limits. The pan
 * functions turn pixels into values through the axis maps and apply no limits, so their result may
 * reach outside the collection.
 */
#include "client/portal/navigation/view_zoom.h"

#include <algorithm>

#include "client/portal/view_fitting.h"

namespace telmora {

ViewLimits view_limits(const TMCMetadata& record) {
    return {{record.bounds.time.min, record.bounds.time.max, smallest_time_span(record)},
            {record.bounds.freq.min, record.bounds.freq.max, smallest_freq_span(record)}};
}

ValueRange zoom_about(double min, double max, double anchor, double factor) {
    const double span = max - min;
    // An empty range has no position for the anchor, so it counts as the middle.
    const double fraction = span != 0.0 ? (anchor - min) / span : 0.5;
    const double zoomed = span / factor;
    const double low = anchor - fraction * zoomed;
    return {low, low + zoomed};
}

ValueRange zoom_within(double min, double max, double anchor, double factor, const AxisLimits& limits) {
    const double extent = limits.max - limits.min;
    const double span = max - min;
    // Written as negations so that NaN spans also end here and give the whole extent.
    if (!(span > 0.0) || !(extent > 0.0)) return {limits.min, limits.max};
    // The lower bound is capped at the extent because clamp needs its bounds in order, even for a
    // collection shorter than its smallest span.
    const double wanted = std::clamp(span / factor, std::min(limits.min_span, extent), extent);
    // The factor is worked out again from the allowed span: if 10 may shrink only to 9, it is 10/9
    // whatever was asked.
    ValueRange range = zoom_about(min, max, anchor, span / wanted);
    if (range.max - range.min >= extent) return {limits.min, limits.max};
    // Shifting both ends keeps the span. With limits 0 to 100, zooming 0 to 40 out by 0.8 about 10
    // gives -2.5 to 47.5, which becomes 0 to 50.
    if (range.min < limits.min) {
        range.max += limits.min - range.min;
        range.min = limits.min;
    } else if (range.max > limits.max) {
        range.min -= range.max - limits.max;
        range.max = limits.max;
    }
    return range;
}

PortalBounds zoom_view(const PortalBounds& view, double time_anchor, double freq_anchor, double time_factor,
                       double freq_factor, const ViewLimits& limits) {
    PortalBounds zoomed = view;
    // Skipping a factor of 1 leaves the bounds bit for bit as they were, with no rounding and no
    // move into the limits.
    if (time_factor != 1.0) {
        const ValueRange time = zoom_within(view.time_min, view.time_max, time_anchor, time_factor, limits.time);
        zoomed.time_min = time.min;
        zoomed.time_max = time.max;
    }
    if (freq_factor != 1.0) {
        const ValueRange freq = zoom_within(view.freq_min, view.freq_max, freq_anchor, freq_factor, limits.freq);
        zoomed.freq_min = freq.min;
        zoomed.freq_max = freq.max;
    }
    return zoomed;
}

PortalBounds pan_spec(const PortalBounds& view, const SpecAxes& axes, double dx, double dy) {
    // per_pixel is signed, so one subtraction serves both axis directions. At 0.5 s per pixel, 20
    // pixels to the right lower the time bounds by 10 s, and the content moves right with the
    // mouse.
    const double time_shift = axes.time.per_pixel() * (axes.time_along_x ? dx : dy);
    const double freq_shift = axes.freq.per_pixel() * (axes.time_along_x ? dy : dx);
    PortalBounds moved = view;
    moved.time_min -= time_shift;
    moved.time_max -= time_shift;
    moved.freq_min -= freq_shift;
    moved.freq_max -= freq_shift;
    return moved;
}

PortalBounds pan_psd(const PortalBounds& view, const PsdAxes& axes, double dx, double dy) {
    const double freq_shift = axes.freq.per_pixel() * (axes.freq_along_x ? dx : dy);
    const double power_shift = axes.power.per_pixel() * (axes.freq_along_x ? dy : dx);
    PortalBounds moved = view;
    moved.freq_min -= freq_shift;
    moved.freq_max -= freq_shift;
    moved.power_min -= power_shift;
    moved.power_max -= power_shift;
    return moved;
}

PortalBounds whole_view(const ViewLimits& limits, const PortalBounds& view) {
    return PortalBounds(limits.time.min, limits.time.max, limits.freq.min, limits.freq.max, view.power_min,
                        view.power_max);
}

}  // namespace telmora
