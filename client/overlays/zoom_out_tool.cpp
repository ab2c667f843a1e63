/*
 * Turns a mouse gesture on a spectrogram or PSD view into new axis limits, and paints nothing
 * itself. Both draw methods first test for a click, then for a drag with area, and write the
 * result through new_bounds. A drag goes through zoom_delta, which yields pixel offsets and shrink
 * factors, and the zoom_out_bounds methods turn these into data ranges. A click takes the
 * click_bounds methods and a fixed factor instead. The time direction decides which screen axis
 * carries which data axis and from which end its values run.
 */
#include "client/overlays/zoom_out_tool.h"

#include <cmath>

#include "client/portal/navigation/view_zoom.h"
#include "common/gui/icons.h"
#include "common/logging.h"

namespace telmora {

namespace {

struct AxisSpan {
    double min;
    double max;
};

// The range widened by 1/k about the point at fraction q of the axis.
AxisSpan widen(double low, double high, float k, double q, bool ascending) {
    // k is at most 1, so dividing by it enlarges the span: 0..10 with k = 0.5 becomes 20 long.
    const double span = (high - low) / static_cast<double>(k);
    if (ascending) {
        // q is measured in widened spans from the near edge. With q = 0.2 the range 0..10 becomes
        // -4..16, and a press 40 % along the axis reads 4 before and after.
        const double min = low - span * q;
        return {min, min + span};
    }
    // On a descending axis the near edge holds the maximum, so the offset is added there: 0..10
    // with k = 0.5 and q = 0.2 becomes -6..14.
    const double max = high + span * q;
    return {max - span, max};
}

bool has_area(const MouseState& mouse) {
    const cv::Rect r = mouse.drag_rect();
    // The product is formed in 64 bits so that large sides cannot overflow an int. A drag along
    // just one axis has a zero side and counts as no area.
    return static_cast<long long>(r.width) * r.height > 0;
}

// The release of a press that did not move.
bool is_click(const MouseState& mouse) {
    // Both sides must be zero, so a drag along one axis is not taken for a click.
    const cv::Rect r = mouse.drag_rect();
    return mouse.released() && r.width == 0 && r.height == 0;
}

// The view zoomed out by kClickZoom about the point at `fraction` of each axis (0 at the
// axis's near end), as the view shows it.
ValueRange widen_about(double low, double high, double fraction, bool ascending) {
    // The fraction counts from the near edge, which holds the maximum on a descending axis: 0.25
    // of 100..200 is 125 ascending and 175 descending.
    const double anchor = ascending ? low + fraction * (high - low) : high - fraction * (high - low);
    return zoom_about(low, high, anchor, 1.0 / ZoomOutTool::kClickZoom);
}

}  // namespace

ZoomOutTool::ZoomOutTool() : logger_(named_logger_or_silent("ZoomOutTool")) {}

const char* ZoomOutTool::name() const { return icons::magnifying_glass_minus; }

// Works in screen pixels only and knows nothing of data axes; the callers assign the horizontal
// and vertical results to time, frequency or power.
ZoomOutTool::ZoomDelta ZoomOutTool::zoom_delta(const MouseState& mouse) const {
    const ImVec2 c = mouse.press_position();
    const ImVec2 d = mouse.drag_position();
    const ImVec2 o = mouse.view_origin();
    const ImVec2 size = mouse.view_size();
    // The distance alone counts, so dragging left or up widens just as dragging right or down
    // does.
    const float dx = std::fabs(d.x - c.x);
    const float dy = std::fabs(d.y - c.y);
    const float cx = c.x - o.x;
    const float cy = c.y - o.y;
    // A drag as long as the view is wide gives 0.5, half that drag gives about 0.67, and no
    // movement gives 1, which leaves the axis as it is.
    const float hf = size.x / (size.x + dx);
    const float vf = size.y / (size.y + dy);
    // The old view, shrunk by hf, must start here for the press point to stay put: with cx = 40
    // and hf = 0.5 it starts at 20, and 20 + 0.5 * 40 is 40 again.
    const float ox = (1.0f - hf) * cx;
    const float oy = (1.0f - vf) * cy;
    logger_->trace("drag pos: x={}, y={}", d.x, d.y);
    logger_->trace("portal size: x={}, y={}", size.x, size.y);
    logger_->trace("center pos: x={}, y={}", c.x, c.y);
    logger_->trace("origin pos: x={}, y={}", o.x, o.y);
    logger_->trace("drag pos in portal pixel space: x={}, y={}", dx, dy);
    logger_->trace("center pos: x={}, y={}", cx, cy);
    logger_->trace("vertical zoom factor: {}", vf);
    logger_->trace("horizontal zoom factor: {}", hf);
    logger_->trace("unclipped roi: width={}, height={}", hf * size.x, vf * size.y);
    return {ox, oy, hf, vf};
}

PortalBounds ZoomOutTool::zoom_out_bounds_spec(const MouseState& mouse, std::int32_t direction,
                                               const PortalBounds& view) const {
    const ZoomDelta z = zoom_delta(mouse);
    const ImVec2 size = mouse.view_size();
    logger_->trace("zoom_delta: x={}, y={}, width={}, height={}", z.ox, z.oy, z.hf, z.vf);
    logger_->trace("portal time: min={}, span={}", view.time_min, view.time_max - view.time_min);
    logger_->trace("portal freq: min={}, span={}", view.freq_min, view.freq_max - view.freq_min);
    logger_->trace("portal size: width={}, height={}", size.x, size.y);
    PortalBounds result = view;
    const bool vertical = TimeDirection::is_vertical(direction);
    // Dividing by the view size turns the pixel offset into the fraction that widen expects, so 20
    // of 100 pixels becomes 0.2.
    const double qx = static_cast<double>(z.ox) / size.x;
    const double qy = static_cast<double>(z.oy) / size.y;
    // Time takes the vertical factor and offset when it runs along the screen's vertical axis,
    // otherwise the horizontal ones. Factor and offset must come from the same screen axis, or the
    // press point would drift.
    const AxisSpan time = vertical ? widen(view.time_min, view.time_max, z.vf, qy, TimeDirection::is_time_ascending(direction))
                                : widen(view.time_min, view.time_max, z.hf, qx, TimeDirection::is_time_ascending(direction));
    const AxisSpan freq = vertical ? widen(view.freq_min, view.freq_max, z.hf, qx, TimeDirection::is_freq_ascending(direction))
                                : widen(view.freq_min, view.freq_max, z.vf, qy, TimeDirection::is_freq_ascending(direction));
    result.time_min = time.min;
    result.time_max = time.max;
    result.freq_min = freq.min;
    result.freq_max = freq.max;
    logger_->trace("zoom out bounds: {}", result.to_string());
    return result;
}

PortalBounds ZoomOutTool::zoom_out_bounds_psd(const MouseState& mouse, std::int32_t direction,
                                              const PortalBounds& view) const {
    const ZoomDelta z = zoom_delta(mouse);
    const ImVec2 size = mouse.view_size();
    logger_->trace("zoom_delta: x={}, y={}, width={}, height={}", z.ox, z.oy, z.hf, z.vf);
    logger_->trace("portal time: min={}, span={}", view.time_min, view.time_max - view.time_min);
    logger_->trace("portal freq: min={}, span={}", view.freq_min, view.freq_max - view.freq_min);
    logger_->trace("portal size: width={}, height={}", size.x, size.y);
    // Starting from a copy keeps the time range, which this view has no axis for.
    PortalBounds result = view;
    const bool vertical = TimeDirection::is_vertical(direction);
    const double qx = static_cast<double>(z.ox) / size.x;
    const double qy = static_cast<double>(z.oy) / size.y;
    if (vertical) {
        // Power maximum at the top: the widened range grows upwards from the press point.
        const double span = (view.power_max - view.power_min) / static_cast<double>(z.vf);
        // For -100..-20 with vf = 0.5 and qy = 0.125 the span is 160 and the new range -160..0. A
        // press a quarter of the way down reads -40 in both.
        result.power_max = view.power_max + span * qy;
        result.power_min = result.power_max - span;
    } else {
        const double span = (view.power_max - view.power_min) / static_cast<double>(z.hf);
        // Horizontally the minimum is at the near edge, so the offset is subtracted from it and
        // the maximum follows from the span.
        result.power_min = view.power_min - span * qx;
        result.power_max = result.power_min + span;
    }
    const AxisSpan freq = vertical ? widen(view.freq_min, view.freq_max, z.hf, qx, TimeDirection::is_freq_ascending(direction))
                                : widen(view.freq_min, view.freq_max, z.vf, qy, TimeDirection::is_freq_ascending(direction));
    result.freq_min = freq.min;
    result.freq_max = freq.max;
    logger_->trace("zoom out bounds: {}", result.to_string());
    return result;
}

PortalBounds ZoomOutTool::click_bounds_spec(const MouseState& mouse, std::int32_t direction,
                                            const PortalBounds& view) const {
    const ImVec2 at = mouse.press_in_view();
    const ImVec2 size = mouse.view_size();
    const bool vertical = TimeDirection::is_vertical(direction);
    // The same screen axis must supply position and size; the frequency fraction below takes the
    // other one.
    const double time_fraction = (vertical ? at.y / size.y : at.x / size.x);
    const double freq_fraction = (vertical ? at.x / size.x : at.y / size.y);
    const ValueRange time =
        widen_about(view.time_min, view.time_max, time_fraction, TimeDirection::is_time_ascending(direction));
    const ValueRange freq =
        widen_about(view.freq_min, view.freq_max, freq_fraction, TimeDirection::is_freq_ascending(direction));
    // The power limits are carried over unchanged, so a click here does not alter the colour
    // range.
    PortalBounds result = view;
    result.time_min = time.min;
    result.time_max = time.max;
    result.freq_min = freq.min;
    result.freq_max = freq.max;
    return result;
}

PortalBounds ZoomOutTool::click_bounds_psd(const MouseState& mouse, std::int32_t direction,
                                           const PortalBounds& view) const {
    const ImVec2 at = mouse.press_in_view();
    const ImVec2 size = mouse.view_size();
    const bool vertical = TimeDirection::is_vertical(direction);
    const double freq_fraction = vertical ? at.x / size.x : at.y / size.y;
    const ValueRange freq =
        widen_about(view.freq_min, view.freq_max, freq_fraction, TimeDirection::is_freq_ascending(direction));
    // Power maximum at the top when vertical, power minimum at the left when horizontal.
    const ValueRange power = vertical ? widen_about(view.power_min, view.power_max, at.y / size.y, false)
                                      : widen_about(view.power_min, view.power_max, at.x / size.x, true);
    // Time stays as the view had it, since neither screen axis shows it here.
    PortalBounds result = view;
    result.freq_min = freq.min;
    result.freq_max = freq.max;
    result.power_min = power.min;
    result.power_max = power.max;
    return result;
}

void ZoomOutTool::draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                            cv::Mat& /*canvas*/, PortalBounds* new_bounds) {
    // This test must come first: a click has no area, so the drag test below would discard it.
    if (mouse && new_bounds && is_click(*mouse)) {
        *new_bounds = click_bounds_spec(*mouse, direction, bounds);
        return;
    }
    // A null mouse, an idle one or a drag without area leaves new_bounds untouched.
    if (!mouse || !(mouse->pressed() || mouse->released()) || !has_area(*mouse)) return;
    // The result is computed afresh from the bounds passed in and the whole drag distance, not by
    // adding to an earlier result.
    if (new_bounds) *new_bounds = zoom_out_bounds_spec(*mouse, direction, bounds);
}

void ZoomOutTool::draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                           cv::Mat& /*canvas*/, PortalBounds* new_bounds) {
    if (mouse && new_bounds && is_click(*mouse)) {
        *new_bounds = click_bounds_psd(*mouse, direction, bounds);
        return;
    }
    // Same gate as in draw_spec; a one-axis drag passes neither this test nor the click test.
    if (!mouse || !(mouse->pressed() || mouse->released()) || !has_area(*mouse)) return;
    if (new_bounds) *new_bounds = zoom_out_bounds_psd(*mouse, direction, bounds);
}

}  // namespace telmora
