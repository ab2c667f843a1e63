/*
 * Converts a drag into shifted view bounds: the dragged pixels are scaled by the view size and the
 * span of the axis, and the shift is applied to both ends, so the zoom stays the same. Nothing is
 * kept between calls; the result comes from the bounds passed in and goes to new_bounds, which
 * stays untouched when there is no drag.
 */
#include "client/overlays/pan_tool.h"

#include "common/gui/icons.h"
#include "common/logging.h"

namespace telmora {

namespace {

// span x (pixels / length): the ratio in single precision, the product in double.
double shift(double span, float pixels, float length) {
    return span * static_cast<double>(pixels / length);
}

// The release counts too, so the call that sees the button go up still yields final bounds; a null
// mouse means no drag.
bool dragging(const MouseState* mouse) { return mouse && (mouse->pressed() || mouse->released()); }

}  // namespace

PanTool::PanTool() : logger_(named_logger_or_silent("PanTool")) {}

const char* PanTool::name() const { return icons::arrows_up_down_left_right; }

void PanTool::draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                        cv::Mat& /*canvas*/, PortalBounds* new_bounds) {
    if (!dragging(mouse) || !new_bounds) return;
    const ImVec2 d = mouse->drag_delta();
    const ImVec2 size = mouse->view_size();
    const bool vertical = TimeDirection::is_vertical(direction);
    // A vertical direction puts time on y and frequency on x; otherwise the two swap.
    const double time_shift = vertical ? shift(bounds.time_max - bounds.time_min, d.y, size.y)
                                       : shift(bounds.time_max - bounds.time_min, d.x, size.x);
    const double freq_shift = vertical ? shift(bounds.freq_max - bounds.freq_min, d.x, size.x)
                                       : shift(bounds.freq_max - bounds.freq_min, d.y, size.y);
    PortalBounds result = bounds;
    // An ascending axis moves its bounds against the drag: 0 to 10 dragged by 50 of 200 pixels
    // shifts by 2.5 and becomes -2.5 to 7.5.
    const double time_sign = TimeDirection::is_time_ascending(direction) ? -1.0 : 1.0;
    const double freq_sign = TimeDirection::is_freq_ascending(direction) ? -1.0 : 1.0;
    result.time_min += time_sign * time_shift;
    result.time_max += time_sign * time_shift;
    result.freq_min += freq_sign * freq_shift;
    result.freq_max += freq_sign * freq_shift;
    *new_bounds = result;
}

void PanTool::draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                       cv::Mat& /*canvas*/, PortalBounds* new_bounds) {
    if (!dragging(mouse) || !new_bounds) return;
    const ImVec2 d = mouse->drag_delta();
    const ImVec2 size = mouse->view_size();
    PortalBounds result = bounds;
    double freq_shift = 0.0;
    if (TimeDirection::is_vertical(direction)) {
        const double power_shift = shift(bounds.power_max - bounds.power_min, d.y, size.y);
        // The sign of the power shift depends on the layout alone: on y it is added, so -60 to -20
        // dragged by 25 of 100 pixels becomes -50 to -10; on x it is subtracted.
        result.power_min += power_shift;
        result.power_max += power_shift;
        freq_shift = shift(bounds.freq_max - bounds.freq_min, d.x, size.x);
    } else {
        const double power_shift = shift(bounds.power_max - bounds.power_min, d.x, size.x);
        result.power_min -= power_shift;
        result.power_max -= power_shift;
        freq_shift = shift(bounds.freq_max - bounds.freq_min, d.y, size.y);
    }
    const double freq_sign = TimeDirection::is_freq_ascending(direction) ? -1.0 : 1.0;
    result.freq_min += freq_sign * freq_shift;
    result.freq_max += freq_sign * freq_shift;
    *new_bounds = result;
}

}  // namespace telmora
