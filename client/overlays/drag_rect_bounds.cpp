/*
 * Turns the drag rectangle's pixel edges into time, frequency and power values. The direction
 * first decides which screen axis carries which quantity, then whether values rise or fall along
 * it; each edge is then interpolated linearly over the view's size. Edges are swapped on falling
 * axes, so that min stays below max.
 */
#include "client/overlays/drag_rect_bounds.h"

namespace telmora {

namespace {

struct AxisRange {
    double min;
    double max;
};

// The range between two pixel edges of an axis showing `low` to `high`: position 0 shows
// `low` when ascending, `high` otherwise.
AxisRange edges_to_range(int near, int far, double low, double high, float length, bool ascending) {
    if (ascending) return {pixel_to_value(near, low, high, length), pixel_to_value(far, low, high, length)};
    // On a falling axis the far edge holds the smaller value. With 100 to 200 over 50 pixels,
    // edges 10 and 20 give 180 and 160, returned as {160, 180}.
    return {pixel_to_value(far, high, low, length), pixel_to_value(near, high, low, length)};
}

}  // namespace

double pixel_to_value(int pixel, double at_zero, double at_length, float length) {
    // Pixel 25 of 100 on an axis from 10 to 30 gives 15. The length must not be zero.
    return static_cast<double>(pixel) / static_cast<double>(length) * (at_length - at_zero) + at_zero;
}

PortalBounds drag_rect_to_bounds(const MouseState& mouse, std::int32_t direction, const PortalBounds& view) {
    const cv::Rect r = mouse.drag_rect();
    const ImVec2 size = mouse.view_size();
    // Vertical means that time runs along y and frequency along x; otherwise they change places.
    const bool vertical = TimeDirection::is_vertical(direction);
    const int time_near = vertical ? r.y : r.x;
    const int time_far = vertical ? r.y + r.height : r.x + r.width;
    const float time_length = vertical ? size.y : size.x;
    const int freq_near = vertical ? r.x : r.y;
    const int freq_far = vertical ? r.x + r.width : r.y + r.height;
    const float freq_length = vertical ? size.x : size.y;

    const AxisRange time = edges_to_range(time_near, time_far, view.time_min, view.time_max, time_length,
                                          TimeDirection::is_time_ascending(direction));
    const AxisRange freq = edges_to_range(freq_near, freq_far, view.freq_min, view.freq_max, freq_length,
                                          TimeDirection::is_freq_ascending(direction));
    return PortalBounds(time.min, time.max, freq.min, freq.max, view.power_min, view.power_max);
}

PortalBounds drag_rect_to_psd_bounds(const MouseState& mouse, std::int32_t direction, const PortalBounds& view) {
    const cv::Rect r = mouse.drag_rect();
    const ImVec2 size = mouse.view_size();
    // The zeros are placeholders: both branches below set all four frequency and power fields.
    PortalBounds result(view.time_min, view.time_max, 0.0, 0.0, 0.0, 0.0);
    if (TimeDirection::is_vertical(direction)) {
        // Power maximum at the top.
        result.power_max = pixel_to_value(r.y, view.power_max, view.power_min, size.y);
        // Pixel rows count downwards, so the rectangle's lower edge gives the minimum.
        result.power_min = pixel_to_value(r.y + r.height, view.power_max, view.power_min, size.y);
        // Frequency keeps the screen axis it has in the spectrogram; power takes the place of
        // time.
        const AxisRange freq = edges_to_range(r.x, r.x + r.width, view.freq_min, view.freq_max, size.x,
                                              TimeDirection::is_freq_ascending(direction));
        result.freq_min = freq.min;
        result.freq_max = freq.max;
    } else {
        // Power minimum at the left.
        result.power_min = pixel_to_value(r.x, view.power_min, view.power_max, size.x);
        result.power_max = pixel_to_value(r.x + r.width, view.power_min, view.power_max, size.x);
        const AxisRange freq = edges_to_range(r.y, r.y + r.height, view.freq_min, view.freq_max, size.y,
                                              TimeDirection::is_freq_ascending(direction));
        result.freq_min = freq.min;
        result.freq_max = freq.max;
    }
    return result;
}

}  // namespace telmora
